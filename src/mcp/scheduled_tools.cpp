#include "mcp/scheduled_tools.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "database/app/db.hpp"
#include "database/app/models.hpp"
#include "database/app/scheduled/automation_store.hpp"
#include "database/connection.hpp"
#include "mcp/tool_call.hpp"
#include "mcp/tool_results.hpp"

namespace tavrin::mcp {

namespace store = database::app::scheduled;

namespace {

using database::app::AppDatabase;
using database::app::CaptureContext;
using database::app::ScheduledTask;
using nlohmann::json;

std::optional<std::string> string_member(const json& arguments, const char* key) {
  const json* value = json_member(arguments, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An integer within the signed 64-bit range; none for anything else.
std::optional<std::int64_t> integer_value(const json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The integers of the array in decimal, joined with ","; none when no element is one.
std::optional<std::string> joined_days(const json& arguments) {
  const json* days = json_member(arguments, "days_of_week");
  if (days == nullptr || !days->is_array()) return std::nullopt;
  std::string joined;
  for (const json& day : *days) {
    std::optional<std::int64_t> number = integer_value(day);
    if (!number) continue;
    if (!joined.empty()) joined += ',';
    joined += std::to_string(*number);
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

Error rules_missing() { return Error("scheduled tasks are unavailable"); }

// The request as a task still to be checked: its title as given, its schedule columns unnormalised.
Result<ScheduledTask> read_create_arguments(const json& arguments, const TaskScheduleRules& rules) {
  ScheduledTask input;
  std::optional<std::string> prompt = string_member(arguments, "prompt");
  std::string_view trimmed = prompt ? trim_unicode_space(*prompt) : std::string_view();
  if (trimmed.empty()) return fail(std::string("scheduled.create requires a non-empty 'prompt'"));
  input.prompt = std::string(trimmed);
  input.repeat = string_member(arguments, "repeat").value_or("daily");
  if (input.repeat == "hourly") {
    const json* minute = json_member(arguments, "minute");
    input.at_minutes = minute != nullptr ? integer_value(*minute).value_or(0) : 0;
  } else if (input.repeat != "custom") {
    auto minutes = parse_time_of_day(string_member(arguments, "time").value_or("09:00"));
    if (!minutes) return fail(minutes.error());
    input.at_minutes = *minutes;
  }
  input.days_of_week = joined_days(arguments);
  input.timezone = string_member(arguments, "timezone").value_or(rules.machine_time_zone());
  input.title = string_member(arguments, "title").value_or("");
  input.cron = string_member(arguments, "cron");
  input.delivery = string_member(arguments, "delivery").value_or("new_chat");
  const json* notify = json_member(arguments, "notify");
  input.notify = notify == nullptr || !notify->is_boolean() || notify->get<bool>();
  input.execution_policy = "immediate";
  return input;
}

// The capture context of the profile's database; none when either cannot be had.
Task<std::optional<CaptureContext>> load_tool_context(Result<AppDatabase> db) {
  if (!db) co_return std::nullopt;
  co_return co_await load_capture_context(std::move(*db));
}

Task<void> queue_event(const std::optional<AppDatabase>& db, const std::optional<CaptureContext>& context,
                       json properties, std::string event, std::string effective_locale, const tavrin::Clock& clock) {
  if (!context) co_return;
  co_await queue_tool_analytics_event(db, *context, std::move(properties), std::move(event),
                                      std::move(effective_locale), clock);
}

Task<Result<std::optional<ScheduledTask>>> get_scheduled_task(const AppDatabase& db, std::string id) {
  co_return co_await database::app::read_scheduled_task(db, std::move(id));
}

}  // namespace

Task<ToolOutcome> scheduled_list_tool(Result<AppDatabase> database, json /*arguments*/,
                                      std::shared_ptr<const TaskScheduleRules> rules) {
  auto db = std::move(database);
  if (!db) co_return fail(db.error().what());
  if (!rules) co_return std::unexpected(rules_missing());
  auto tasks = co_await db->call([](database::Connection& conn) { return store::list_scheduled_tasks(conn); });
  if (!tasks) co_return fail(tasks.error().what());
  json listed = json::array();
  for (const ScheduledTask& task : *tasks) listed.push_back(scheduled_task_json(task, *rules));
  co_return json{{"tasks", std::move(listed)}};
}

Task<ToolOutcome> scheduled_create_tool(Result<AppDatabase> database, json arguments,
                                        std::shared_ptr<const tavrin::Clock> clock,
                                        std::shared_ptr<const TaskScheduleRules> rules, std::string effective_locale) {
  if (!rules) co_return std::unexpected(rules_missing());
  auto input = read_create_arguments(arguments, *rules);
  if (!input) co_return fail(input.error());
  std::optional<CaptureContext> context = co_await load_tool_context(database);

  ScheduledTask task = std::move(*input);
  const std::int64_t now = now_unix_millis(*clock);
  Result<std::optional<std::int64_t>> next_run = rules->admit_new_task(task, now);
  if (!next_run) co_return fail(next_run.error());
  auto db = std::move(database);
  if (!db) co_return fail(db.error().what());
  if (task.workflow_name) {
    task.id = "workflow:" + *task.workflow_name;
  } else {
    auto id = store::random_task_id();
    if (!id) co_return fail(id.error().what());
    task.id = std::move(*id);
  }
  task.title = std::string(trim_unicode_space(task.title));
  task.enabled = true;
  task.created_at = now;
  task.updated_at = now;
  task.next_run_at = *next_run;

  // Looked up and stored in one call on the database thread, so that no other creation of this id stores
  // in between and is then replaced. Closures are made before the await: GCC 12 mishandles a capturing
  // lambda inside a co_await.
  auto write = [task](database::Connection& conn) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(std::optional<ScheduledTask> existing, database::app::read_scheduled_task(conn, task.id));
    if (existing) return false;
    TAVRIN_RETURN_IF_ERROR(store::upsert_scheduled_task(conn, task));
    return true;
  };
  Result<bool> written = co_await db->call(std::move(write));
  if (!written) co_return fail(written.error().what());
  if (!*written) {
    co_return fail(std::string("This workflow already has an automation. Update its existing definition."));
  }

  // Built before the await for the same reason.
  json properties{{"action", "created"}, {"schedule_kind", task.repeat}, {"delivery", task.delivery},
                  {"notify", task.notify},   {"outcome", "success"},          {"source", "agent"}};
  co_await queue_event(*db, context, std::move(properties), std::string("scheduled_task_saved"),
                       std::move(effective_locale), *clock);
  json answer{{"created", scheduled_task_json(task, *rules)},
              {"note", "The task appears in the app's Scheduled pane and runs on schedule even after this "
                       "conversation ends."}};
  co_return answer;
}

Task<ToolOutcome> scheduled_set_enabled_tool(Result<AppDatabase> database, json arguments,
                                             std::shared_ptr<const tavrin::Clock> clock,
                                             std::shared_ptr<const TaskScheduleRules> rules,
                                             std::string effective_locale) {
  if (!rules) co_return std::unexpected(rules_missing());
  std::optional<std::string> id = string_member(arguments, "id");
  if (!id) co_return fail(std::string("scheduled.set_enabled requires 'id'"));
  const json* enabled_value = json_member(arguments, "enabled");
  if (enabled_value == nullptr || !enabled_value->is_boolean()) {
    co_return fail(std::string("scheduled.set_enabled requires boolean 'enabled'"));
  }
  const bool enabled = enabled_value->get<bool>();
  std::optional<CaptureContext> context = co_await load_tool_context(database);

  auto db = std::move(database);
  if (!db) co_return fail(db.error().what());
  const std::string not_found = "scheduled task " + *id + " not found";
  auto task = co_await get_scheduled_task(*db, *id);
  if (!task) co_return fail(task.error().what());
  if (!*task) co_return fail(not_found);

  const std::int64_t now = now_unix_millis(*clock);
  std::optional<std::int64_t> next_run;
  if (enabled && (*task)->repeat != "manual") {
    auto next = rules->next_run(**task, now);
    if (!next) co_return fail(next.error());
    next_run = *next;
  }
  auto store = [id = *id, enabled, next_run, now](database::Connection& conn) {
    return store::set_scheduled_task_enabled(conn, id, enabled, next_run, now);
  };
  Status stored = co_await db->call(std::move(store));
  if (!stored) co_return fail(stored.error().what());

  auto reread = co_await get_scheduled_task(*db, *id);
  if (!reread) co_return fail(reread.error().what());
  if (!*reread) co_return fail(not_found);
  json properties{{"enabled", (*reread)->enabled}, {"source", "agent"}};
  co_await queue_event(*db, context, std::move(properties), std::string("scheduled_task_toggled"),
                       std::move(effective_locale), *clock);
  json answer{{"task", scheduled_task_json(**reread, *rules)}};
  co_return answer;
}

Task<ToolOutcome> scheduled_delete_tool(Result<AppDatabase> database, json arguments,
                                        std::shared_ptr<const tavrin::Clock> clock,
                                        std::shared_ptr<const TaskScheduleRules> rules,
                                        std::shared_ptr<const ComputerUseHost> computer_use,
                                        std::string effective_locale) {
  std::optional<std::string> id = string_member(arguments, "id");
  if (!id) co_return fail(std::string("scheduled.delete requires 'id'"));
  auto db = std::move(database);
  if (!db) co_return fail(db.error().what());
  std::optional<CaptureContext> context = co_await load_tool_context(*db);

  auto task = co_await get_scheduled_task(*db, *id);
  if (!task) co_return fail(task.error().what());
  if (!*task) co_return fail("no scheduled task with id " + quoted_literal(*id) + "; call scheduled.list first");
  auto remove = [id = *id, now = now_unix_millis(*clock),
                 locale = effective_locale](database::Connection& conn) -> Result<std::vector<std::int64_t>> {
    TAVRIN_ASSIGN_OR_RETURN(std::vector<std::int64_t> running, store::running_run_ids(conn, id));
    TAVRIN_RETURN_IF_ERROR(store::delete_scheduled_task(conn, id, now, locale));
    return running;
  };
  Result<std::vector<std::int64_t>> stopped = co_await db->call(std::move(remove));
  if (!stopped) co_return fail(stopped.error().what());
  // Told only once the deletion is committed, so that no run can record itself again.
  if (computer_use) {
    for (std::int64_t run : *stopped) computer_use->request_run_stop(run);
  }
  if (rules) rules->cancel_running_run(*id);

  json properties{{"had_completed_run", (*task)->last_run_at.has_value()}, {"source", "agent"}};
  co_await queue_event(*db, context, std::move(properties), std::string("scheduled_task_deleted"),
                       std::move(effective_locale), *clock);
  json answer{{"deleted", *id}, {"note", "Chats the task already produced are kept."}};
  co_return answer;
}

}  // namespace tavrin::mcp
