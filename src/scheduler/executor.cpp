#include "scheduler/executor.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "database/app/automation_activity.hpp"
#include "database/app/chat.hpp"
#include "scheduler/registry.hpp"
#include "scheduler/store_names.hpp"

namespace tavrin::scheduler {

namespace {

// The chat of a manual new-chat prompt run, made before its body starts so the run already names it:
// the prompt as the first message, the configured default model.
Task<Status> prepare_run_chat(const SchedulerServices& services, AppDatabase db, const ScheduledTask& task,
                              std::int64_t run_id) {
  std::optional<std::string> configured;
  if (services.default_target) configured = co_await services.default_target();
  Result<std::string> thread_id = store::random_task_id();
  if (!thread_id) co_return std::unexpected(std::move(thread_id).error());
  Result<std::string> message_id = store::random_task_id();
  if (!message_id) co_return std::unexpected(std::move(message_id).error());
  nlohmann::json message = {{"id", *message_id},
                            {"parts", nlohmann::json::array({{{"text", task.prompt}, {"type", "text"}}})},
                            {"role", "user"}};
  database::app::RunThreadSave save{.run_id = run_id,
                                    .thread_id = *thread_id,
                                    .agent_id = task.agent_id.value_or("default"),
                                    .title = database::app::task_display_title(task.title, task.prompt),
                                    .model_json = store::run_routing_target(configured).dump(),
                                    .messages_json = nlohmann::json::array({std::move(message)}).dump(),
                                    .scheduled_task_id = task.id,
                                    .error = std::nullopt,
                                    .time = now_ms(services)};
  Task<Status> saving = database::app::save_run_thread(db, std::move(save));
  co_return co_await std::move(saving);
}

nlohmann::ordered_json approval_payload(const ScheduledTask& task, std::int64_t run_id) {
  nlohmann::ordered_json out;
  out["runId"] = run_id;
  out["taskId"] = task.id;
  out["title"] = database::app::task_display_title(task.title, task.prompt);
  return out;
}

void ask_for_approval(const SchedulerServices& services, const ScheduledTask& task, std::int64_t run_id) {
  emit_event(services, "automation:approval-required", approval_payload(task, run_id));
  const std::optional<bool> focused = services.main_window_focused ? services.main_window_focused() : std::nullopt;
  if (focused.value_or(false) || !services.notify) return;
  constexpr std::string_view key = "An automation needs approval. Open Automations within 15 minutes.";
  services.notify("Tavrin", services.translate ? services.translate(key) : std::string(key));
}

}  // namespace

std::string run_conflict_message(const Error& error) {
  const std::string text = error.what();
  if (text.find("UNIQUE constraint failed") != std::string::npos) {
    return "This automation already has a run in progress. Stop it or wait for it to finish.";
  }
  return text;
}

Task<Result<std::int64_t>> execute_run(SchedulerServices services, ScheduledTask task, bool manual) {
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, services.database);
  if (!manual && !task.enabled) co_return fail("Schedule is paused");
  // A run recorded before the start-up repair committed would be taken for one the last process left.
  if (services.repair_latch) co_await services.repair_latch->wait();

  const std::int64_t now = now_ms(services);
  const bool probe = !(manual && !task.workflow_name);
  const DesktopState desktop = probe && services.desktop_state ? services.desktop_state() : DesktopState{};
  const RunGate verdict = check_run_desktop_policy(task, manual, desktop);
  if (verdict.kind == RunGate::skip) co_return fail(verdict.reason);

  store::RunStart start{.task_id = task.id, .started_at = now, .status = "running", .manual = manual,
                        .scheduled_at = manual ? std::nullopt : task.next_run_at};
  if (!manual && task.execution_policy == "ask") {
    start.status = "approval";
    start.retry_at = now + services.timings.approval_ms;
    start.error = "Waiting for approval (expires in 15 minutes)";
  } else if (verdict.kind == RunGate::defer) {
    start.status = "deferred";
    start.retry_at = now + services.timings.defer_ms;
    start.error = verdict.reason;
  } else if (services.capture_context) {
    if (std::optional<database::app::CaptureContext> context = services.capture_context()) {
      start.analytics = store::new_run_analytics(*context, task, manual);
      start.effective_locale = database::app::ui_locale_code(services.ui_locale);
    }
  }
  Task<Result<std::int64_t>> starting = db.call([start](Connection& c) { return store::start_scheduled_run(c, start); });
  Result<std::int64_t> started = co_await std::move(starting);
  if (!started) co_return fail(run_conflict_message(started.error()));
  const std::int64_t run_id = *started;
  emit_tasks_changed(services);

  if (start.status == "approval") {
    ask_for_approval(services, task, run_id);
  } else if (start.status == "running") {
    if (manual && !task.workflow_name && task.delivery == "new_chat") {
      Task<Status> preparing = prepare_run_chat(services, db, task, run_id);
      Status prepared = co_await std::move(preparing);
      if (!prepared) {
        store::RunFinish finish{.status = "error", .thread_id = std::nullopt, .error = prepared.error().what(),
                                .finished_at = now_ms(services)};
        finish.effective_locale = database::app::ui_locale_code(services.ui_locale);
        Task<Result<bool>> finishing = db.call([task_id = task.id, run_id, finish](Connection& c) {
          return store::finish_scheduled_run(c, task_id, run_id, finish);
        });
        (void)co_await std::move(finishing);  // the run's own error says what went wrong
        emit_tasks_changed(services);
        co_return fail("Couldn't prepare the run's chat: " + prepared.error().what());
      }
    }
    spawn_run(services, task, run_id, manual);
  }
  co_return run_id;
}

Task<Result<nlohmann::ordered_json>> run_task_now(SchedulerServices services, std::string task_id) {
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, services.database);
  Task<Result<std::optional<ScheduledTask>>> reading = database::app::read_scheduled_task(db, task_id);
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<ScheduledTask> task, co_await std::move(reading));
  if (!task) co_return fail("scheduled task " + task_id + " not found");
  if (registry_of(services).is_run_in_flight(task->id)) co_return fail("This task already has a run in flight.");
  Task<Result<std::int64_t>> executing = execute_run(services, *task, true);
  TAVRIN_CO_ASSIGN_OR_RETURN(std::int64_t run_id, co_await std::move(executing));
  Task<Result<std::optional<ScheduledRun>>> rereading =
      db.call([run_id](Connection& c) { return store::get_scheduled_run(c, run_id); });
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<ScheduledRun> run, co_await std::move(rereading));
  if (!run) co_return fail("Run no longer exists");
  nlohmann::ordered_json out;
  out["run"] = database::app::to_json(*run);
  out["delivery"] = task->delivery;
  co_return out;
}

}  // namespace tavrin::scheduler
