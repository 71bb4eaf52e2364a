// The Radar commands: the agenda, the Radar status, one mail thread, pages of mail threads, a sync pass
// run now, and the to-do commands (the list, create, edit and review of to-dos, the sender preferences
// and the undo of a review's mute, the learned settings, the review history and its corrections, and
// the check for new suggestions), glue over the to-do steps with the actor "user".
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app/commands/bodies.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "database/app/db.hpp"
#include "database/app/settings.hpp"
#include "integrations/google/tokens.hpp"
#include "memory/infra/bridge/time_windows.hpp"
#include "memory/infra/runtime.hpp"
#include "memory/radar/cache_queries.hpp"
#include "memory/radar/cache_store.hpp"
#include "memory/radar/extraction/run.hpp"
#include "memory/radar/sync.hpp"
#include "memory/vault/raw_log.hpp"
#include "memory/radar/todos/commands.hpp"
#include "memory/radar/todos/status.hpp"
#include "memory/radar/workspace/document.hpp"

namespace tavrin::app::commands {
namespace {

using memory::radar::RadarSync;
using nlohmann::json;
using nlohmann::ordered_json;

std::optional<std::string> match_of(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  // A no-break or ideographic space alone is no query either.
  const std::string_view text = trim_unicode_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return memory::infra::bridge::fts_phrase_query(text);
}

// Memory is not registered while signed out, while it starts, or when it could not start: the command
// then says so instead of stopping the program.
std::optional<database::vault::Db> memory_db(const CommandContext& ctx) {
  auto runtime = ctx.app().try_state<memory::MemoryRuntime>();
  if (!runtime) return std::nullopt;
  return runtime->db;
}

// The cache hands its records as value trees (members sorted by name); the commands answer them with
// their members in the records' own order.
ordered_json in_order(const json& record, std::initializer_list<const char*> members) {
  ordered_json out = ordered_json::object();
  for (const char* member : members) {
    auto it = record.find(member);
    out[member] = it == record.end() ? ordered_json(nullptr) : to_ordered_json(*it);
  }
  return out;
}

ordered_json address_text(const json& address) { return in_order(address, {"name", "email"}); }

ordered_json addresses_text(const json& list) {
  ordered_json out = ordered_json::array();
  if (list.is_array()) {
    for (const json& address : list) out.push_back(address_text(address));
  }
  return out;
}

ordered_json message_text(const json& message) {
  ordered_json out = in_order(message, {"id", "threadId", "account", "from", "to", "cc", "subject", "snippet",
                                        "bodyText", "internalDate", "labelIds", "isUnread", "isFromMe", "isListMail",
                                        "calendarMethod", "webLink", "firstSeenAt", "lastSeenAt"});
  out["from"] = address_text(message.value("from", json::object()));
  out["to"] = addresses_text(message.value("to", json::array()));
  out["cc"] = addresses_text(message.value("cc", json::array()));
  return out;
}

ordered_json thread_summary_text(const json& summary) {
  ordered_json out = in_order(summary, {"threadId", "subject", "latest", "messageCount", "unreadCount", "participants",
                                        "lastAt", "hasFromMe", "isListMail"});
  out["latest"] = message_text(summary.value("latest", json::object()));
  out["participants"] = addresses_text(summary.value("participants", json::array()));
  return out;
}

ordered_json event_text(const json& event) {
  ordered_json out = in_order(event, {"id", "calendarId", "account", "summary", "description", "start", "end", "allDay",
                                      "organizer", "attendees", "myResponse", "location", "hangoutLink", "htmlLink",
                                      "status", "googleUpdatedAt", "firstSeenAt", "lastSeenAt"});
  if (const auto organizer = event.find("organizer"); organizer != event.end() && organizer->is_object()) {
    out["organizer"] = address_text(*organizer);
  }
  out["attendees"] = ordered_json::array();
  if (const auto attendees = event.find("attendees"); attendees != event.end() && attendees->is_array()) {
    for (const json& attendee : *attendees) {
      out["attendees"].push_back(in_order(attendee, {"email", "displayName", "self", "responseStatus"}));
    }
  }
  return out;
}

// What the thread page query is given: the full-text expression, where the page starts, its size and the
// two filters.
struct ThreadPageFilter {
  std::optional<std::string> match;
  std::optional<memory::radar::RadarPageCursor> cursor;
  std::int64_t limit = 50;
  bool unread_only = false;
  bool hide_list_mail = false;
};

// Each a single call on the memory database's connection: the thread's messages, and one page of threads.
Task<Result<std::vector<json>>> load_radar_thread(const database::vault::Db& db, std::string thread_id) {
  return db.call([thread_id = std::move(thread_id)](database::Connection& c) {
    return memory::radar::get_radar_thread(c, thread_id);
  });
}

Task<Result<memory::radar::RadarThreadPage>> list_radar_threads(const database::vault::Db& db,
                                                                 ThreadPageFilter filter) {
  return db.call([filter = std::move(filter)](database::Connection& c) {
    return memory::radar::list_radar_threads(
        c, filter.match ? std::optional<std::string_view>(*filter.match) : std::nullopt, filter.cursor, filter.limit,
        filter.unread_only, filter.hide_list_mail);
  });
}

}  // namespace

Task<CommandReply> radar_list_events(CommandContext ctx, json args) {
  auto db = memory_db(ctx);
  if (!db) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "run Radar"));
  const auto& time = memory::infra::bridge::system_time_source();
  const std::int64_t now = time.now_ms();
  const std::int64_t from = args.contains("from") ? args["from"].get<std::int64_t>() : now - memory::radar::kRadarWindowMs;
  const std::int64_t to = args.contains("to") ? args["to"].get<std::int64_t>() : now + memory::radar::kRadarWindowMs;
  auto unit = [match = match_of(args, "query"), bounds = memory::radar::agenda_bounds(time, from, to)](
                  database::Connection& c) {
    return memory::radar::list_agenda_events(
        c, match ? std::optional<std::string_view>(*match) : std::nullopt, bounds);
  };
  auto events = co_await db->call(std::move(unit));
  if (!events) co_return command_failure(events.error().what());
  ordered_json out;
  out["events"] = ordered_json::array();
  for (const json& event : *events) out["events"].push_back(event_text(event));
  co_return out;
}

Task<CommandReply> radar_get_thread(CommandContext ctx, json args) {
  auto db = memory_db(ctx);
  if (!db) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "run Radar"));
  std::string thread_id = args.at("threadId").get<std::string>();
  Task<Result<std::vector<json>>> loading = load_radar_thread(*db, thread_id);
  auto messages = co_await std::move(loading);
  if (!messages) co_return command_failure(messages.error().what());
  ordered_json out;
  out["threadId"] = thread_id;
  out["messages"] = ordered_json::array();
  for (const json& message : *messages) out["messages"].push_back(message_text(message));
  co_return out;
}

Task<CommandReply> radar_list_threads(CommandContext ctx, json args) {
  auto db = memory_db(ctx);
  if (!db) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "run Radar"));
  // A member sent as null counts as not given.
  const auto given = [&](const char* key) -> const json* {
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
  };
  std::int64_t limit = 50;
  if (const json* value = given("limit")) limit = std::clamp<std::int64_t>(value->get<std::int64_t>(), 1, 200);
  std::optional<std::string> before;
  if (const json* value = given("before")) before = value->get<std::string>();
  auto cursor = memory::infra::bridge::parse_radar_page_cursor(before);
  if (!cursor) co_return command_failure(cursor.error().what());
  std::optional<std::string> match;
  if (const json* value = given("query")) {
    const std::string_view text = trim_unicode_space(value->get_ref<const std::string&>());
    if (!text.empty()) match = memory::infra::bridge::fts_phrase_query(text);
  }
  const json* unread_only = given("unreadOnly");
  const json* hide_list_mail = given("hideListMail");
  ThreadPageFilter filter{.match = std::move(match),
                          .cursor = *cursor,
                          .limit = limit,
                          .unread_only = unread_only && unread_only->get<bool>(),
                          .hide_list_mail = hide_list_mail && hide_list_mail->get<bool>()};
  Task<Result<memory::radar::RadarThreadPage>> listing = list_radar_threads(*db, std::move(filter));
  auto page = co_await std::move(listing);
  if (!page) co_return command_failure(page.error().what());
  ordered_json out;
  out["threads"] = ordered_json::array();
  for (const json& summary : page->threads) out["threads"].push_back(thread_summary_text(summary));
  out["nextCursor"] = page->next_cursor ? ordered_json(*page->next_cursor) : ordered_json(nullptr);
  co_return out;
}

Task<CommandReply> radar_status(CommandContext ctx, json /*args*/) {
  auto runtime = ctx.app().try_state<memory::MemoryRuntime>();
  if (!runtime) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "run Radar"));
  const auto& time = memory::infra::bridge::system_time_source();
  memory::radar::todos::RadarStatusServices services{
      .db = runtime->db,
      .sync = ctx.app().try_state<RadarSync>(),
      .google = ctx.app().try_state<integrations::google::GoogleAccountServices>(),
      .time = &time,
  };
  auto snapshot = co_await memory::radar::todos::radar_status_snapshot(std::move(services));
  if (!snapshot) co_return command_failure(snapshot.error().what());
  // The accepted external tasks due today or earlier join the to-dos that are due.
  auto app_db = database::app::app_database_of(ctx.app());
  if (!app_db) co_return command_failure(app_db.error().what());
  auto saved = co_await memory::radar::workspace::load_workspace_setting(
      *app_db, memory::radar::workspace::kExternalTasksKey, json::array());
  if (!saved) co_return command_failure(saved.error().what());
  const auto date = memory::infra::bridge::local_date_of(time, time.now_ms());
  const std::string today = fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
  auto external = memory::radar::todos::count_due_external_tasks(*saved, today);
  if (!external) co_return command_failure(external.error().message());
  snapshot->todos.due_today += *external;
  co_return memory::radar::todos::radar_status_json(*snapshot);
}

// A manual pass through the same single-flight slot as the timer's; its report is the answer.
Task<CommandReply> radar_sync_now(CommandContext ctx, json /*args*/) {
  auto sync = ctx.app().try_state<RadarSync>();
  auto extraction = ctx.app().try_state<memory::radar::extraction::TodoExtraction>();
  if (!sync || !extraction) {
    // Signed out, or memory not (yet) running: say which and what to do, as the other Radar commands do.
    if (!ctx.app().try_state<memory::MemoryRuntime>()) {
      co_return command_failure(memory::memory_unavailable_text(ctx.app(), "sync Radar"));
    }
    co_return state_not_managed(ctx.command());
  }
  // The timer's check: the sync that runs here queues its extraction as the timer's does.
  auto report = co_await extraction->run_radar_check(*sync, memory::radar::RadarSyncTrigger::manual);
  if (!report) co_return command_failure(report.error().what());
  if (!report->ok) {
    // A pass that ran and failed is a failed request: the answer says what failed, service by service.
    std::string text = memory::radar::radar_sync_failure_text(*report);
    // Without a Google account there is nothing to sync from: the step that mends it is named.
    if (report->services.empty() && report->error) {
      text += ". Connect Gmail or Calendar first (connect_google '{\"service\":\"gmail\"}'), then sync again.";
    }
    co_return command_failure(std::move(text));
  }
  co_return memory::radar::radar_sync_report_json(*report);
}

namespace {

namespace todos = memory::radar::todos;

std::optional<todos::TodoServices> todo_services(const CommandContext& ctx) {
  auto runtime = ctx.app().try_state<memory::MemoryRuntime>();
  if (!runtime) return std::nullopt;
  return todos::TodoServices{.db = runtime->db,
                             .raw_log_dir = memory::raw_logs_dir(runtime->root),
                             .app = ctx.app(),
                             .analytics = todos::app_analytics_sink(ctx.app()),
                             .accounts = todos::app_google_generations(ctx.app()),
                             .rescore = todos::program_rescore(runtime->db, ctx.app(), todos::app_analytics_sink(ctx.app()))};
}

CommandReply answer(Result<ordered_json> result) {
  if (!result) return command_failure(result.error().message());
  return std::move(*result);
}

CommandReply done(const Status& status) {
  if (!status) return command_failure(status.error().message());
  return ordered_json(nullptr);
}

// What `ask` answers from the to-do services.
Task<CommandReply> todo_answer(CommandContext ctx, Task<Result<ordered_json>> (*ask)(const todos::TodoServices&)) {
  auto services = todo_services(ctx);
  if (!services) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "work on Radar's to-dos"));
  co_return answer(co_await ask(*services));
}

Task<CommandReply> run_action(CommandContext ctx, todos::TodoAction request, bool triage) {
  auto services = todo_services(ctx);
  if (!services) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "work on Radar's to-dos"));
  auto outcome = co_await todos::run_todo_action(*services, std::move(request), "user");
  if (!outcome) co_return command_failure(outcome.error().message());
  if (triage) co_return todos::triage_answer(*outcome);
  co_return outcome->todo ? todos::todo_json(*outcome->todo) : ordered_json(nullptr);
}

}  // namespace

Task<CommandReply> radar_list_todos(CommandContext ctx, json args) {
  auto services = todo_services(ctx);
  if (!services) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "work on Radar's to-dos"));
  auto statuses = optional_arg<std::vector<std::string>>(args, "statuses");
  auto listed = co_await todos::list_todos_answer(*services, std::move(statuses), optional_arg<std::uint32_t>(args, "limit"));
  co_return answer(std::move(listed));
}

Task<CommandReply> radar_create_todo(CommandContext ctx, json args) {
  todos::TodoAction request{.action = "create",
                            .title = args.at("title").get<std::string>(),
                            .due_at = optional_arg<std::int64_t>(args, "dueAt")};
  co_return co_await run_action(std::move(ctx), std::move(request), false);
}

Task<CommandReply> radar_update_todo(CommandContext ctx, json args) {
  todos::TodoAction request{.action = "update",
                            .id = args.at("id").get<std::string>(),
                            .title = optional_arg<std::string>(args, "title"),
                            .due_at = optional_arg<std::int64_t>(args, "dueAt"),
                            .clear_due = optional_arg<bool>(args, "clearDue").value_or(false),
                            .due_all_day = optional_arg<bool>(args, "dueAllDay")};
  co_return co_await run_action(std::move(ctx), std::move(request), false);
}

Task<CommandReply> radar_triage_todo(CommandContext ctx, json args) {
  todos::TodoAction request{.action = args.at("action").get<std::string>(),
                            .id = args.at("id").get<std::string>(),
                            .title = optional_arg<std::string>(args, "title"),
                            .due_at = optional_arg<std::int64_t>(args, "dueAt"),
                            .clear_due = optional_arg<bool>(args, "clearDue").value_or(false),
                            .reason = optional_arg<std::string>(args, "reason"),
                            .snooze_until = optional_arg<std::int64_t>(args, "snoozeUntil"),
                            .review_only = true};
  co_return co_await run_action(std::move(ctx), std::move(request), true);
}

Task<CommandReply> radar_todos_get_preferences(CommandContext ctx, json /*args*/) {
  return todo_answer(std::move(ctx), todos::sender_preferences_answer);
}

Task<CommandReply> radar_todos_update_preference(CommandContext ctx, json args) {
  auto services = todo_services(ctx);
  if (!services) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "work on Radar's to-dos"));
  memory::radar::AccountEpochs epochs{args.at("gmailEpoch").get<std::uint64_t>(),
                                      args.at("calendarEpoch").get<std::uint64_t>()};
  std::string sender = args.at("senderEmail").get<std::string>();
  auto mode = optional_arg<std::string>(args, "mode");
  auto previous = optional_arg<std::string>(args, "previousEmail");
  Status changed = co_await todos::update_sender_preference(*services, std::move(sender), std::move(mode),
                                                            std::move(previous), epochs);
  co_return done(changed);
}

Task<CommandReply> radar_todos_undo_sender_mute(CommandContext ctx, json args) {
  auto services = todo_services(ctx);
  if (!services) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "work on Radar's to-dos"));
  co_return done(co_await todos::undo_review_mute(*services, args.at("feedbackId").get<std::int64_t>()));
}

Task<CommandReply> radar_todos_get_settings(CommandContext ctx, json /*args*/) {
  return todo_answer(std::move(ctx), todos::todo_settings_answer);
}

Task<CommandReply> radar_todos_review_history(CommandContext ctx, json args) {
  auto services = todo_services(ctx);
  if (!services) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "work on Radar's to-dos"));
  std::optional<todos::RadarFeedbackCursor> cursor;
  if (auto given = optional_arg<json>(args, "cursor")) {
    cursor = todos::RadarFeedbackCursor{given->at("at").get<std::int64_t>(), given->at("id").get<std::int64_t>()};
  }
  std::string search = args.at("search").get<std::string>();
  auto page = co_await todos::review_history_answer(*services, args.at("days").get<std::uint32_t>(),
                                                    args.at("includeAccepted").get<bool>(), std::move(search), cursor);
  co_return answer(std::move(page));
}

Task<CommandReply> radar_todos_correct_feedback(CommandContext ctx, json args) {
  auto services = todo_services(ctx);
  if (!services) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "work on Radar's to-dos"));
  co_return done(co_await todos::correct_review(*services, args.at("correction")));
}

Task<CommandReply> radar_todos_check_snapshot(CommandContext ctx, json args) {
  auto services = todo_services(ctx);
  if (!services) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "work on Radar's to-dos"));
  co_return answer(co_await todos::check_snapshot_answer(*services, optional_arg<json>(args, "previous")));
}

// A to-do extraction run now. The account epochs are read before the run waits for its locks, so that a
// switch meanwhile stops it.
Task<CommandReply> radar_todos_extract_now(CommandContext ctx, json /*args*/) {
  auto extraction = ctx.app().try_state<memory::radar::extraction::TodoExtraction>();
  if (!extraction) {
    // Signed out, or memory not (yet) running: say which and what to do, as the other to-do commands do.
    if (!ctx.app().try_state<memory::MemoryRuntime>()) {
      co_return command_failure(memory::memory_unavailable_text(ctx.app(), "extract to-dos"));
    }
    co_return command_failure("Radar to-do extraction is not available");
  }
  const memory::radar::AccountEpochs epochs = extraction->current_epochs();
  auto ran = co_await extraction->run_todo_extraction("manual", epochs);
  if (!ran) co_return command_failure(ran.error().what());
  co_return memory::radar::extraction::extraction_summary_json(*ran);
}

}  // namespace tavrin::app::commands
