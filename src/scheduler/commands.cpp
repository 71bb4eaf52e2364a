#include "scheduler/commands.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "accounts/ui_locale.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "cua/broker.hpp"
#include "cua/runs/replay_queue.hpp"
#include "cua/workflows.hpp"
#include "platform/framework/app.hpp"
#include "scheduler/registry.hpp"
#include "scheduler/services.hpp"
#include "scheduler/run_cancellation.hpp"
#include "scheduler/startup.hpp"
#include "scheduler/store_names.hpp"

namespace tavrin::scheduler {

namespace {

std::int64_t now_of(const AutomationEnv& env) {
  return static_cast<std::int64_t>(unix_millis(env.clock->system_now()));
}

void announce(const AutomationEnv& env) {
  if (env.tasks_changed) env.tasks_changed();
}

std::string not_found(std::string_view id) { return "scheduled task " + std::string(id) + " not found"; }

Task<Result<std::optional<ScheduledTask>>> read_task(const AppDatabase& db, std::string id) {
  return database::app::read_scheduled_task(db, std::move(id));
}

// The fields a user's definition sets, the same for a new automation and an edited one.
void apply_definition(ScheduledTask& task, const ScheduledTaskInput& input, const ScheduleColumns& columns) {
  task.title = input.title ? std::string(trim_unicode_space(*input.title)) : std::string();
  task.prompt = input.prompt;
  task.repeat = input.repeat;
  task.at_minutes = columns.at_minutes;
  task.days_of_week = columns.days_of_week;
  task.cron = columns.cron;
  task.timezone = input.timezone;
  task.delivery = input.delivery;
  task.notify = input.notify;
  task.workflow_name = input.workflow_name;
  task.execution_policy = input.execution_policy;
}

std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void emit_scheduled_tasks_changed(const platform::framework::AppHandle& app) {
  ignore_error(app.emit("scheduled:tasks-changed", nlohmann::ordered_json(nullptr)), "no listener is no fault");
}

AutomationEnv automation_env(const platform::framework::AppHandle& app) {
  AutomationEnv env;
  env.database = database::app::app_database_of(app);
  env.tasks_changed = [app] { emit_scheduled_tasks_changed(app); };
  env.cancel_in_process_replay = [app](std::int64_t run_id) {
    return run_id >= 0 && cua::cancel_in_process_replay(app, static_cast<std::uint64_t>(run_id));
  };
  if (auto services = app.try_state<AutomationServices>()) {
    std::lock_guard lock(services->mutex);
    if (auto probe = services->registrations.desktop_probe) {
      env.desktop_state = [probe = std::move(probe)] { return desktop_state_of(probe()); };
    }
    env.start_run = services->registrations.run_executor;
    env.repair_latch = services->repair_latch;
  }
  if (auto locale = app.try_state<accounts::UiLocale>()) env.ui_locale = [locale] { return locale->effective(); };
  return env;
}

ScheduledTaskInput scheduled_task_input_from_json(const nlohmann::json& input) {
  ScheduledTaskInput out;
  out.title = optional_text(input, "title");
  out.prompt = input.value("prompt", std::string());
  out.repeat = input.value("repeat", std::string());
  if (auto it = input.find("atMinutes"); it != input.end() && it->is_number_integer()) {
    out.at_minutes = it->get<std::int64_t>();
  }
  out.days_of_week = optional_text(input, "daysOfWeek");
  out.cron = optional_text(input, "cron");
  out.timezone = input.value("timezone", std::string());
  out.delivery = input.value("delivery", std::string());
  out.notify = input.value("notify", false);
  out.workflow_name = optional_text(input, "workflowName");
  out.execution_policy = optional_text(input, "executionPolicy").value_or(std::string(default_execution_policy()));
  return out;
}

Result<std::optional<std::int64_t>> next_run_at_from_now(
    const std::optional<TaskSchedule>& schedule, std::int64_t now_ms) {
  if (!schedule) return std::optional<std::int64_t>{};
  auto next = next_occurrence(*schedule, now_ms);
  if (!next) return fail(next.error().what());
  return std::optional<std::int64_t>(*next);
}

Task<Result<nlohmann::ordered_json>> scheduled_create(AutomationEnv env, ScheduledTaskInput input) {
  const std::int64_t now = now_of(env);
  auto schedule = validate_scheduled_task(input, now);
  if (!schedule) co_return fail(schedule.error());
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, env.database);
  auto next = next_run_at_from_now(*schedule, now);
  if (!next) co_return fail(next.error());
  const ScheduleColumns columns = normalize_schedule_fields(input);
  ScheduledTask task;
  if (input.workflow_name) {
    task.id = "workflow:" + *input.workflow_name;
  } else {
    TAVRIN_CO_ASSIGN_OR_RETURN(task.id, store::random_task_id());
  }
  apply_definition(task, input, columns);
  task.enabled = true;
  task.created_at = now;
  task.updated_at = now;
  task.next_run_at = *next;
  // Looked up and stored in one call on the database thread: two creations of one workflow's automation
  // that both looked before either stored both succeeded, the second replacing the first.
  Task<Result<bool>> storing = db.call([task](Connection& c) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(std::optional<ScheduledTask> existing, database::app::read_scheduled_task(c, task.id));
    if (existing) return false;
    TAVRIN_RETURN_IF_ERROR(store::upsert_scheduled_task(c, task));
    return true;
  });
  TAVRIN_CO_ASSIGN_OR_RETURN(bool stored, co_await std::move(storing));
  if (!stored) co_return fail("This workflow already has an automation. Update its existing definition.");
  announce(env);
  co_return database::app::to_json(task);
}

Task<Result<nlohmann::ordered_json>> scheduled_update(AutomationEnv env, std::string id,
                                                      ScheduledTaskInput input) {
  const std::int64_t now = now_of(env);
  auto schedule = validate_scheduled_task(input, now);
  if (!schedule) co_return fail(schedule.error());
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, env.database);
  // Read and stored in one call on the database thread: a pause, a deletion or a finished run's fields
  // written between a separate read and the store were undone by it (a deleted automation came back).
  // A refusal comes back as the edit's answer, so its text is not wrapped as a database failure.
  struct Edit {
    ScheduledTask task;
    std::string refusal;
  };
  Task<Result<Edit>> editing = db.call([id, input, schedule = *schedule, now](Connection& c) -> Result<Edit> {
    TAVRIN_ASSIGN_OR_RETURN(std::optional<ScheduledTask> stored, database::app::read_scheduled_task(c, id));
    if (!stored) return Edit{.task = {}, .refusal = not_found(id)};
    if (stored->workflow_name != input.workflow_name) {
      return Edit{.task = {}, .refusal = "An automation's execution target cannot be changed."};
    }
    std::optional<std::int64_t> next_run_at;
    if (stored->enabled) {
      auto next = next_run_at_from_now(schedule, now);
      if (!next) return Edit{.task = {}, .refusal = next.error().what()};
      next_run_at = *next;
    }
    const ScheduleColumns columns = normalize_schedule_fields(input);
    Edit edit{.task = *stored, .refusal = {}};
    apply_definition(edit.task, input, columns);
    edit.task.updated_at = now;
    edit.task.next_run_at = next_run_at;
    TAVRIN_RETURN_IF_ERROR(store::upsert_scheduled_task(c, edit.task));
    return edit;
  });
  TAVRIN_CO_ASSIGN_OR_RETURN(Edit edit, co_await std::move(editing));
  if (!edit.refusal.empty()) co_return fail(std::move(edit.refusal));
  const ScheduledTask& task = edit.task;
  announce(env);
  co_return database::app::to_json(task);
}

Task<Result<nlohmann::ordered_json>> scheduled_set_enabled(AutomationEnv env, std::string id, bool enabled) {
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, env.database);
  Task<Result<std::optional<ScheduledTask>>> reading = read_task(db, id);
  TAVRIN_CO_ASSIGN_OR_RETURN(auto stored, co_await std::move(reading));
  if (!stored) co_return fail(not_found(id));
  const std::int64_t now = now_of(env);
  std::optional<std::int64_t> next_run_at;
  // Pausing never builds the schedule, so a definition that no longer parses can still be paused.
  if (enabled && stored->repeat != "manual") {
    auto schedule = task_schedule(*stored);
    if (!schedule) co_return fail(schedule.error());
    auto next = next_occurrence(*schedule, now);
    if (!next) co_return fail(next.error());
    next_run_at = *next;
  }
  Task<Status> writing = db.call([id, enabled, next_run_at, now](Connection& c) {
    return store::set_scheduled_task_enabled(c, id, enabled, next_run_at, now);
  });
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(writing));
  Task<Result<std::optional<ScheduledTask>>> rereading = read_task(db, id);
  TAVRIN_CO_ASSIGN_OR_RETURN(auto changed, co_await std::move(rereading));
  if (!changed) co_return fail(not_found(id));
  announce(env);
  co_return database::app::to_json(*changed);
}

Task<Result<nlohmann::ordered_json>> scheduled_list_runs(Result<AppDatabase> database, std::string task_id,
                                                         std::optional<std::uint32_t> limit,
                                                         std::optional<std::int64_t> before_id) {
  const std::int64_t page = std::clamp<std::int64_t>(limit.value_or(10), 1, 100);
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, std::move(database));
  Task<Result<std::vector<ScheduledRun>>> listing = db.call(
      [task_id, page, before_id](Connection& c) { return store::list_task_runs(c, task_id, page, before_id); });
  TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<ScheduledRun> runs, co_await std::move(listing));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ScheduledRun& run : runs) out.push_back(database::app::to_json(run));
  co_return out;
}

Task<Status> automation_cancel_run(AutomationEnv env, std::int64_t run_id) {
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, env.database);
  auto read_run = [&db, run_id] {
    return db.call([run_id](Connection& c) { return store::get_scheduled_run(c, run_id); });
  };
  Task<Result<std::optional<ScheduledRun>>> reading = read_run();
  TAVRIN_CO_ASSIGN_OR_RETURN(auto run, co_await std::move(reading));
  if (!run) co_return fail("Run no longer exists");
  if (run->finished_at) co_return Status{};
  store::RunFinish finish{.status = "cancelled",
                        .thread_id = std::nullopt,
                        .error = std::string("Cancelled before execution"),
                        .finished_at = now_of(env),
                        .pending_only = true,
                        .due_only = false,
                        .effective_locale = database::app::ui_locale_code(env.ui_locale)};
  // Conditional on the run still waiting: one that began executing meanwhile is signalled below instead.
  Task<Result<bool>> finishing = db.call([task_id = run->task_id, run_id, finish](Connection& c) {
    return store::finish_scheduled_run(c, task_id, run_id, finish);
  });
  TAVRIN_CO_ASSIGN_OR_RETURN(bool finished, co_await std::move(finishing));
  if (finished) {
    announce(env);
    co_return Status{};
  }
  Task<Result<std::optional<ScheduledRun>>> rereading = read_run();
  TAVRIN_CO_ASSIGN_OR_RETURN(auto now_run, co_await std::move(rereading));
  if (!now_run || now_run->finished_at) {
    announce(env);
    co_return Status{};
  }
  std::optional<std::filesystem::path> control = env.replay_control_dir;
  if (!control) control = cua::session_control_dir();
  const bool taken = cancel_run_by_id(run_id) || (env.cancel_in_process_replay && env.cancel_in_process_replay(run_id)) ||
                     (control && request_replay_stop(*control, run_id));
  if (!taken) co_return fail("This run is no longer active. Refresh its status.");
  announce(env);
  co_return Status{};
}

namespace {

struct ExampleDefinition {
  const char* id;
  const char* repeat;
  int minutes;
  const char* title;
  const char* prompt;
  const char* chinese_title;
  const char* chinese_prompt;
};

constexpr std::array<ExampleDefinition, 4> kExamples = {{
    {"email-triage", "weekdays", 480, "Email triage",
     "Summarize emails that need my attention, group the rest, and suggest replies.", "邮件整理",
     "总结需要我关注的邮件，将其余邮件分组整理，并给出回复建议。"},
    {"daily-brief", "weekdays", 450, "Daily brief", "Show today’s meetings, upcoming deadlines, and important follow-ups.",
     "每日简报", "列出今天的会议、即将到来的截止日期和重要的跟进事项。"},
    {"morning-news-brief", "daily", 420, "Morning news brief",
     "Give me five important stories about topics I follow, with links and why they matter.", "早间新闻简报",
     "给我五条与我关注的话题相关的重要新闻，附上链接并说明为什么重要。"},
    {"flight-price-watch", "daily", 1080, "Flight price watch",
     "Check Google Flights for round-trip economy flights for one adult from San Francisco (SFO) to Tokyo (HND or "
     "NRT), departing one month from today and returning seven days later. List options under US$1,000 total, "
     "including taxes and mandatory fees. Include the airline, airports, departure and arrival times, stops, total "
     "travel time, price, and a link to the result. If none qualify, report the cheapest available option.",
     "机票价格监控",
     "在 Google Flights 上查询 1 名成人从旧金山（SFO）飞往东京（HND 或 NRT）的往返经济舱机票，从今天起一个月后出发，"
     "出发七天后返回。列出含税费和强制性费用在内总价低于 1,000 美元的选项，包括航空公司、机场、出发和到达时间、经停次数、"
     "总旅行时间、价格以及结果链接。如果没有符合条件的选项，请报告目前最便宜的选项。"},
}};

}  // namespace

std::vector<ScheduledTask> build_example_tasks(std::string_view language, std::string_view timezone,
                                               std::int64_t now_ms) {
  const bool chinese = language == "zh-CN" || language == "zh";
  const std::string zone = is_known_time_zone(timezone) ? std::string(timezone) : std::string("UTC");
  std::vector<ScheduledTask> tasks;
  for (const ExampleDefinition& example : kExamples) {
    ScheduledTask task;
    task.id = new_uuid_v4();
    task.title = chinese ? example.chinese_title : accounts::translate_for_locale(language, example.title);
    task.prompt = chinese ? example.chinese_prompt : accounts::translate_for_locale(language, example.prompt);
    task.repeat = example.repeat;
    task.at_minutes = example.minutes;
    task.timezone = zone;
    task.delivery = "new_chat";
    task.notify = true;
    task.enabled = false;
    task.created_at = now_ms;
    task.updated_at = now_ms;
    task.execution_policy = std::string(default_execution_policy());
    task.example_id = example.id;
    tasks.push_back(std::move(task));
  }
  return tasks;
}

Task<Status> scheduled_seed_examples(AutomationEnv env, std::string language, std::string timezone) {
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, env.database);
  const std::int64_t now = now_of(env);
  std::vector<ScheduledTask> examples = build_example_tasks(language, timezone, now);
  for (const ScheduledTask& example : examples) {
    if (!example.example_id) co_return fail("Each automation example requires a stable example ID");
  }
  Task<Result<int>> seeding =
      db.call([examples = std::move(examples)](Connection& c) { return store::seed_automation_examples(c, examples); });
  TAVRIN_CO_ASSIGN_OR_RETURN(int added, co_await std::move(seeding));
  if (added > 0) announce(env);
  co_return Status{};
}

namespace {

DesktopState desktop_of(const AutomationEnv& env) { return env.desktop_state ? env.desktop_state() : DesktopState{}; }

nlohmann::ordered_json runs_json(const std::vector<ScheduledRun>& runs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ScheduledRun& run : runs) out.push_back(database::app::to_json(run));
  return out;
}

Task<Result<std::optional<ScheduledRun>>> read_run(const AppDatabase& db, std::int64_t run_id) {
  return db.call([run_id](Connection& c) { return store::get_scheduled_run(c, run_id); });
}

}  // namespace

void spawn_automation_run(Executor executor, AppDatabase database, ScheduledTask task, std::int64_t run_id,
                          bool manual) {
  SchedulerServices services;
  services.database = std::move(database);
  services.executor = std::move(executor);
  spawn_run(std::move(services), std::move(task), run_id, manual);
}

Task<Result<nlohmann::ordered_json>> scheduled_list(Result<AppDatabase> database) {
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, std::move(database));
  Task<Result<std::vector<ScheduledTask>>> listing = db.call([](Connection& c) { return store::list_scheduled_tasks(c); });
  TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<ScheduledTask> tasks, co_await std::move(listing));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ScheduledTask& task : tasks) out.push_back(database::app::to_json(task));
  co_return out;
}

Task<Result<nlohmann::ordered_json>> scheduled_get(Result<AppDatabase> database, std::string id) {
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, std::move(database));
  Task<Result<std::optional<ScheduledTask>>> reading = read_task(db, std::move(id));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<ScheduledTask> task, co_await std::move(reading));
  if (!task) co_return nlohmann::ordered_json(nullptr);
  co_return database::app::to_json(*task);
}

nlohmann::ordered_json scheduled_preview(const nlohmann::json& input, std::int64_t now_ms) {
  auto preview = [](std::string description, const std::vector<std::int64_t>& runs, std::optional<std::string> error) {
    nlohmann::ordered_json out;
    out["description"] = std::move(description);
    out["nextRuns"] = runs;
    out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    return out;
  };
  const std::string repeat = input.at("repeat").get<std::string>();
  if (repeat == "manual") return preview("Manual only", {}, std::nullopt);
  std::optional<std::int64_t> at_minutes;
  if (auto it = input.find("atMinutes"); it != input.end() && it->is_number_integer()) at_minutes = it->get<std::int64_t>();
  auto schedule = parse_schedule(repeat, at_minutes, optional_text(input, "daysOfWeek"), optional_text(input, "cron"),
                                      input.at("timezone").get<std::string>());
  if (!schedule) return preview("", {}, schedule.error().what());
  std::optional<std::string> warning = check_cron_spacing(*schedule, now_ms);
  auto runs = upcoming_occurrences(*schedule, now_ms, 3);
  std::string description = describe_schedule(*schedule);
  if (!runs) return preview(std::move(description), {}, runs.error().what());
  return preview(std::move(description), *runs, std::move(warning));
}

Task<Result<nlohmann::ordered_json>> automations_list_runs(Result<AppDatabase> database,
                                                           std::optional<std::string> task_id,
                                                           std::optional<std::uint32_t> limit) {
  const std::int64_t count = !limit ? 100 : std::clamp<std::int64_t>(*limit, 1, 200);
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, std::move(database));
  Task<Result<std::vector<ScheduledRun>>> listing =
      db.call([task_id = std::move(task_id), count](Connection& c) { return store::list_recent_runs(c, task_id, count); });
  TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<ScheduledRun> runs, co_await std::move(listing));
  co_return runs_json(runs);
}

Task<Status> automation_approve_run(AutomationEnv env, std::int64_t run_id) {
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, env.database);
  Task<Result<std::optional<ScheduledRun>>> reading = read_run(db, run_id);
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<ScheduledRun> run, co_await std::move(reading));
  if (!run) co_return fail("Run no longer exists");
  if (run->status != "approval") co_return fail("This run is not waiting for approval");

  const std::int64_t now = now_of(env);
  if (!run->retry_at || *run->retry_at <= now) {
    store::RunFinish finish{.status = "skipped",
                          .thread_id = std::nullopt,
                          .error = std::string("Approval expired"),
                          .finished_at = now,
                          .pending_only = true,
                          .due_only = true,
                          .effective_locale = database::app::ui_locale_code(env.ui_locale)};
    // A run that has meanwhile started, or that has no deadline, is left as it is.
    Task<Result<bool>> finishing = db.call([task_id = run->task_id, run_id, finish](Connection& c) {
      return store::finish_scheduled_run(c, task_id, run_id, finish);
    });
    TAVRIN_CO_ASSIGN_OR_RETURN(bool finished, co_await std::move(finishing));
    (void)finished;
    announce(env);
    co_return fail("Approval expired. Run the automation again when ready.");
  }

  Task<Result<std::optional<ScheduledTask>>> reading_task = read_task(db, run->task_id);
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<ScheduledTask> task, co_await std::move(reading_task));
  if (!task) co_return fail("Automation no longer exists");
  RunGate verdict = check_run_desktop_policy(*task, false, desktop_of(env));
  if (verdict.kind != RunGate::proceed) co_return fail(std::move(verdict.reason));
  if (!task->enabled) co_return fail("Schedule is paused");

  // A run started before the start-up repair would be taken for one the last process left.
  if (env.repair_latch) co_await env.repair_latch->wait();
  // The deadline is tested again inside the update, so of racing approvals only one starts the run.
  Task<Result<bool>> moving = db.call([run_id, env](Connection& c) {
    return store::transition_scheduled_run(c, run_id, "approval", "running", std::nullopt, std::nullopt, now_of(env));
  });
  TAVRIN_CO_ASSIGN_OR_RETURN(bool moved, co_await std::move(moving));
  if (moved) {
    if (env.start_run) {
      env.start_run(*task, run_id);
    } else {
      // On the approver's pool, which outlives the run.
      spawn_automation_run(pool_executor(co_await boost::asio::this_coro::executor), db, *task, run_id, false);
    }
  }
  announce(env);
  co_return Status{};
}

Task<Result<nlohmann::ordered_json>> ensure_workflow_automation(AutomationEnv env, std::string name) {
  TAVRIN_CO_RETURN_IF_ERROR(cua::load_replay_workflow(name));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<cua::SavedWorkflow> saved, cua::load_saved_workflow(name));
  std::string title = name;
  if (saved && saved->display_title && !trim_unicode_space(*saved->display_title).empty()) title = *saved->display_title;
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, env.database);
  Task<Result<ScheduledTask>> ensuring =
      db.call([name, title = std::move(title), now = now_of(env), zone = machine_time_zone()](Connection& c) {
        return store::ensure_workflow_task(c, name, title, now, zone);
      });
  TAVRIN_CO_ASSIGN_OR_RETURN(ScheduledTask task, co_await std::move(ensuring));
  announce(env);
  co_return database::app::to_json(task);
}

Task<Status> scheduled_delete(AutomationEnv env, std::string id) {
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, env.database);
  Task<Status> deleting =
      db.call([id, now = now_of(env), locale = database::app::ui_locale_code(env.ui_locale)](Connection& c) {
        return store::delete_scheduled_task(c, id, now, locale);
      });
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(deleting));
  // Signalled only once the deletion is committed, so the run cannot record itself again.
  (void)running_runs().cancel_registered_run(id);
  announce(env);
  co_return Status{};
}

Task<Status> scheduled_dismiss_attention(AutomationEnv env, std::string task_id, std::int64_t failed_at) {
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, env.database);
  Task<Status> dismissing = db.call([task_id = std::move(task_id), failed_at](Connection& c) {
    return store::dismiss_task_attention(c, task_id, failed_at);
  });
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(dismissing));
  announce(env);
  co_return Status{};
}

Task<Status> scheduled_acknowledge_examples(AutomationEnv env, std::vector<std::string> example_ids) {
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, env.database);
  Task<Status> marking = db.call([ids = std::move(example_ids), now = now_of(env)](Connection& c) {
    return store::acknowledge_examples(c, ids, now);
  });
  co_return co_await std::move(marking);
}

}  // namespace tavrin::scheduler
