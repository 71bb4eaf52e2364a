#include "scheduler/run_execution.hpp"

#include <utility>
#include <variant>

#include "cua/desktop_lock.hpp"
#include "cua/tool_error.hpp"
#include "scheduler/store_names.hpp"

namespace tavrin::scheduler {

namespace {

Task<Result<bool>> finish_as(const SchedulerServices& services, const RunContext& run, std::string status,
                             std::optional<std::string> error) {
  store::RunFinish finish{.status = std::move(status), .thread_id = std::nullopt, .error = std::move(error),
                          .finished_at = now_ms(services)};
  finish.effective_locale = database::app::ui_locale_code(services.ui_locale);
  return run.db.call([task_id = run.task.id, run_id = run.run_id, finish = std::move(finish)](Connection& c) {
    return store::finish_scheduled_run(c, task_id, run_id, finish);
  });
}

// Ends the run without a result of its own (cancelled before start, skipped). The list is told once the
// write went through, whether this call or an earlier one ended the run.
Task<Status> end_without_result(const SchedulerServices& services, const RunContext& run, std::string status,
                                std::optional<std::string> error) {
  Task<Result<bool>> finishing = finish_as(services, run, std::move(status), std::move(error));
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(finishing));
  emit_tasks_changed(services);
  co_return Status{};
}

// A workflow refused the desktop for now: the run waits again, or ends once its approval window closed.
Task<Status> park_run(const SchedulerServices& services, const RunContext& run, const ScheduledRun& row,
                      std::string refusal) {
  const bool approval = !run.manual && run.task.execution_policy == "ask";
  const std::int64_t retry_at =
      approval ? row.started_at + services.timings.approval_ms : now_ms(services) + services.timings.defer_ms;
  if (retry_at <= now_ms(services)) {
    Task<Status> skipping = end_without_result(services, run, "skipped", std::string("Approval expired"));
    co_return co_await std::move(skipping);
  }
  Task<Result<bool>> moving = run.db.call([run_id = run.run_id, target = std::string(approval ? "approval" : "deferred"),
                                           retry_at, refusal, now = now_ms(services)](Connection& c) {
    return store::transition_scheduled_run(c, run_id, "running", target, retry_at, refusal, now);
  });
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(moving));
  emit_tasks_changed(services);
  co_return Status{};
}

}  // namespace

WorkflowRunResult workflow_run_result(const cua::ReplayRunResultText& replay) {
  if (const auto* text = std::get_if<std::string>(&replay)) {
    const std::string agent_prefix = cua::computer_use_error_text(cua::agent_failure(""));
    const std::string_view refusal =
        text->starts_with(agent_prefix) ? std::string_view(*text).substr(agent_prefix.size()) : std::string_view();
    if (refusal.starts_with(kScreenUnavailable)) return {.message = std::string(kScreenUnavailable)};
    if (refusal == kDesktopBusyRefusal || refusal == kNotAwayRefusal) return {.message = std::string(refusal)};
    return {.message = *text};
  }
  const std::string& status = std::get<cua::WorkflowReplayOutcome>(replay).status;
  return {.message = std::nullopt,
          .status = status == "success" ? std::string("ok") : status,
          .summary = std::get<cua::WorkflowReplayOutcome>(replay).summary};
}

Task<Status> execute_automation_run(SchedulerServices services, RunContext run) {
  if (run.cancel.cancelled()) {
    Task<Status> cancelling = end_without_result(services, run, "cancelled", std::nullopt);
    co_return co_await std::move(cancelling);
  }

  Task<Result<std::optional<ScheduledRun>>> reading =
      run.db.call([run_id = run.run_id](Connection& c) { return store::get_scheduled_run(c, run_id); });
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<ScheduledRun> row, co_await std::move(reading));
  // Cancelled, superseded or finished meanwhile: whatever ended it has told the interface.
  if (!row || row->status != "running") co_return Status{};

  if (services.drain_analytics) co_await services.drain_analytics(run.db);
  emit_tasks_changed(services);

  const bool away = !run.manual && run.task.execution_policy == "away";
  RunOutcome outcome;
  if (!run.task.workflow_name) {
    PromptRunResult result{.thread_id = std::nullopt, .failure = std::string("the Codex runtime is unavailable")};
    if (services.run_prompt) {
      Task<PromptRunResult> turn = services.run_prompt(run.task, run.title, run.cancel, away, row->thread_id);
      result = co_await std::move(turn);
    }
    outcome = RunOutcome{.thread_id = result.thread_id, .error = result.failure, .task_deleted = result.task_gone};
  } else {
    WorkflowRunResult replayed;
    if (!services.run_workflow) {
      replayed.message = "Workflow runs are not available in this process";
    } else {
      Task<WorkflowRunResult> replaying =
          services.run_workflow(*run.task.workflow_name, run.task.prompt, run.cancel, run.run_id, away);
      replayed = co_await std::move(replaying);
    }
    if (replayed.message == kScreenUnavailable) {
      Task<Status> skipping = end_without_result(services, run, "skipped", std::string(kScreenUnavailable));
      co_return co_await std::move(skipping);
    }
    if (replayed.message == kDesktopBusyRefusal || replayed.message == kNotAwayRefusal) {
      Task<Status> parking = park_run(services, run, *row, *replayed.message);
      co_return co_await std::move(parking);
    }
    if (replayed.message) {
      outcome = RunOutcome{.error = replayed.message};
    } else {
      Task<Status> summarising = run.db.call([run_id = run.run_id, summary = replayed.summary](Connection& c) {
        return store::set_run_summary(c, run_id, summary);
      });
      TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(summarising));
      if (replayed.status == "cancelled") {
        outcome = RunOutcome{.workflow_status = replayed.status};
      } else {
        Task<RunOutcome> delivering = deliver_workflow_result(services, run, replayed.summary);
        outcome = co_await std::move(delivering);
        outcome.workflow_status = replayed.status;
      }
    }
  }
  Task<Status> completing = complete_run(services, run, *row, std::move(outcome));
  co_return co_await std::move(completing);
}

}  // namespace tavrin::scheduler
