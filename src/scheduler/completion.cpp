#include "scheduler/completion.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "accounts/ui_locale.hpp"
#include "core/log.hpp"
#include "database/app/chat.hpp"
#include "database/app/chat_state.hpp"
#include "scheduler/store_names.hpp"

namespace tavrin::scheduler {

namespace {

Task<Result<bool>> finish_run(const SchedulerServices& services, const RunContext& run, store::RunFinish finish) {
  finish.effective_locale = database::app::ui_locale_code(services.ui_locale);
  return run.db.call([task_id = run.task.id, run_id = run.run_id, finish = std::move(finish)](Connection& c) {
    return store::finish_scheduled_run(c, task_id, run_id, finish);
  });
}

Task<void> drain(const SchedulerServices& services, const RunContext& run) {
  if (services.drain_analytics) co_await services.drain_analytics(run.db);
}

// The error with the causes it carries, as the log line shows it.
std::string error_chain(const Error& error) { return error.what(); }

// The label app_call_error puts on a failed database call ("app sqlite call: Error(...)").
constexpr std::string_view kDatabaseCallLabel = "app sqlite call";

// The outermost message alone, as a run stores it. A failed database call's label is no cause of its
// own: alone it would say nothing of what failed, so it keeps the failure it wraps.
std::string own_message(const Error& error) {
  if (error.context().empty()) return error.message();
  if (error.context().back() == kDatabaseCallLabel) return error.what();
  return error.context().back();
}

// The program's exit stopped the agent runtime or the replay the run used: what the run brought back then
// is not its outcome. The run stays "running", and the next start-up records it as interrupted because
// the app closed.
bool left_to_next_start(const SchedulerServices& services, const RunContext& run) {
  if (!services.program_exiting || !services.program_exiting->load()) return false;
  print_stderr_line("automation: run " + std::to_string(run.run_id) +
                    " was stopped by the program's exit; the next start records it as interrupted");
  return true;
}

}  // namespace

std::string run_notification_text(std::string_view locale, std::string_view status) {
  std::string_view key = "An automation failed. Open Tavrin for details.";
  if (status == "ok") key = "An automation finished. Open Tavrin for details.";
  if (status == "partial" || status == "unknown") key = "An automation needs attention. Open Tavrin for details.";
  if (status == "cancelled") key = "An automation was cancelled. Open Tavrin for details.";
  return accounts::translate_for_locale(locale, key);
}

nlohmann::ordered_json run_completed_event(const RunContext& run, const std::optional<std::string>& thread_id,
                                           std::string_view status) {
  nlohmann::ordered_json out;
  out["taskId"] = run.task.id;
  out["runId"] = run.run_id;
  out["delivery"] = run.task.delivery;
  out["threadId"] = thread_id ? nlohmann::ordered_json(*thread_id) : nlohmann::ordered_json(nullptr);
  out["status"] = status;
  out["title"] = run.title;
  out["notify"] = run.task.notify;
  out["manual"] = run.manual;
  return out;
}

Task<RunOutcome> deliver_workflow_result(const SchedulerServices& services, const RunContext& run, std::string summary) {
  Task<Result<std::optional<database::app::ScheduledTask>>> reading = database::app::read_scheduled_task(run.db, run.task.id);
  Result<std::optional<database::app::ScheduledTask>> current = co_await std::move(reading);
  if (current && !*current) co_return RunOutcome{.task_deleted = true};

  if (run.task.delivery == "telegram") {
    TelegramSend sent;
    if (services.send_telegram) {
      Task<TelegramSend> sending = services.send_telegram("Automation: " + run.title + "\n\n" + summary);
      sent = co_await std::move(sending);
    }
    if (!sent.configured) {
      co_return RunOutcome{.error = std::string("Telegram is not connected. Configure it in Settings → Messaging.")};
    }
    if (!sent.sent) co_return RunOutcome{.error = "Telegram delivery failed: " + sent.sent.error().what()};
    co_return RunOutcome{};
  }

  Result<std::string> thread_id = store::random_task_id();
  Result<std::string> request_id = store::random_task_id();
  Result<std::string> answer_id = store::random_task_id();
  if (!thread_id || !request_id || !answer_id) {
    const Error& failed = !thread_id ? thread_id.error() : !request_id ? request_id.error() : answer_id.error();
    co_return RunOutcome{.error = "failed to save the delivery chat: " + error_chain(failed)};
  }
  std::optional<std::string> configured;
  if (services.default_target) configured = co_await services.default_target();
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back({{"id", *request_id},
                      {"parts", nlohmann::json::array({{{"text", "Run automation: " + run.title}, {"type", "text"}}})},
                      {"role", "user"}});
  messages.push_back({{"id", *answer_id},
                      {"parts", nlohmann::json::array({{{"text", summary}, {"type", "text"}}})},
                      {"role", "assistant"}});
  database::app::RunThreadSave save{.run_id = std::nullopt,
                                    .thread_id = *thread_id,
                                    .agent_id = "default",
                                    .title = run.title,
                                    .model_json = store::run_routing_target(configured).dump(),
                                    .messages_json = messages.dump(),
                                    .scheduled_task_id = run.task.id,
                                    .error = std::nullopt,
                                    .time = now_ms(services)};
  Task<Status> saving = database::app::save_run_thread(run.db, std::move(save));
  Status saved = co_await std::move(saving);
  if (!saved) co_return RunOutcome{.error = "failed to save the delivery chat: " + error_chain(saved.error())};
  co_return RunOutcome{.thread_id = *thread_id};
}

Task<Status> complete_run(const SchedulerServices& services, const RunContext& run, const ScheduledRun& row,
                          RunOutcome outcome) {
  if (outcome.task_deleted) {
    co_await drain(services, run);
    print_stderr_line("scheduler: task " + run.task.id + " was deleted during its run; result discarded");
    co_return Status{};
  }
  const bool clean = !run.cancel.cancelled() && !outcome.error && outcome.workflow_status != "cancelled";
  if (!clean && left_to_next_start(services, run)) co_return Status{};
  if (!outcome.thread_id && row.thread_id) {
    Task<Result<std::optional<ScheduledRun>>> looking = run.db.call(
        [thread_id = *row.thread_id](Connection& c) { return store::latest_run_for_thread(c, thread_id); });
    TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<ScheduledRun> latest, co_await std::move(looking));
    if (latest) outcome.thread_id = row.thread_id;
  }
  if (outcome.thread_id && outcome.error) {
    Task<Status> marking = database::app::set_thread_error(run.db, *outcome.thread_id, outcome.error);
    (void)co_await std::move(marking);
  }
  const std::string status = run.cancel.cancelled() ? std::string("cancelled")
                             : outcome.error        ? std::string("error")
                             : outcome.workflow_status ? *outcome.workflow_status
                                                       : std::string("ok");
  std::optional<std::string> failure_type;
  if (outcome.error) {
    failure_type = services.failure_type ? services.failure_type(*outcome.error) : std::string("unknown");
  }
  Task<Result<bool>> finishing = finish_run(services, run, store::RunFinish{.status = status,
                                                                  .thread_id = outcome.thread_id,
                                                                  .error = outcome.error,
                                                                  .finished_at = now_ms(services),
                                                                  .failure_type = failure_type});
  TAVRIN_CO_ASSIGN_OR_RETURN(bool finished, co_await std::move(finishing));
  co_await drain(services, run);
  if (!finished) co_return Status{};

  // The finish keeps the chat only while it exists; the event names the chat as stored.
  std::optional<std::string> thread_id = outcome.thread_id;
  Task<Result<std::optional<ScheduledRun>>> rereading =
      run.db.call([run_id = run.run_id](Connection& c) { return store::get_scheduled_run(c, run_id); });
  if (Result<std::optional<ScheduledRun>> stored = co_await std::move(rereading); stored && *stored) {
    thread_id = (*stored)->thread_id;
  }
  emit_event(services, "scheduled:run-completed", run_completed_event(run, thread_id, status));
  emit_tasks_changed(services);
  if (!run.task.notify || !services.notify) co_return Status{};
  const std::optional<bool> focused = services.main_window_focused ? services.main_window_focused() : std::nullopt;
  if (focused.value_or(false)) co_return Status{};
  services.notify("Tavrin", run_notification_text(database::app::ui_locale_code(services.ui_locale), status));
  co_return Status{};
}

Task<void> fail_run(const SchedulerServices& services, const RunContext& run, const Error& error) {
  print_stderr_line("automation: run " + std::to_string(run.run_id) + " failed: " + error_chain(error));
  if (left_to_next_start(services, run)) co_return;
  const std::string message = own_message(error);
  Task<Result<bool>> finishing = finish_run(services, run, store::RunFinish{.status = "error",
                                                                  .thread_id = std::nullopt,
                                                                  .error = message,
                                                                  .finished_at = now_ms(services)});
  Result<bool> finished = co_await std::move(finishing);
  if (!finished || !*finished) {
    emit_tasks_changed(services);
    co_return;
  }
  std::optional<std::string> thread_id;
  Task<Result<std::optional<ScheduledRun>>> reading =
      run.db.call([run_id = run.run_id](Connection& c) { return store::get_scheduled_run(c, run_id); });
  if (Result<std::optional<ScheduledRun>> stored = co_await std::move(reading); stored && *stored) {
    thread_id = (*stored)->thread_id;
  }
  if (thread_id) {
    Task<Status> marking = database::app::set_thread_error(run.db, *thread_id, message);
    (void)co_await std::move(marking);
  }
  emit_event(services, "scheduled:run-completed", run_completed_event(run, thread_id, "error"));
  emit_tasks_changed(services);
}

}  // namespace tavrin::scheduler
