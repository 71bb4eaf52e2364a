#include "scheduler/waiting.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/app/analytics_outbox.hpp"
#include "scheduler/desktop_gate.hpp"
#include "scheduler/registry.hpp"
#include "scheduler/store_names.hpp"

namespace tavrin::scheduler {

namespace {

// Ends the run while it still waits (and, with `due_only`, while its retry time has come); a run that
// moved on meanwhile is left to whoever moved it.
std::string locale_of(const SchedulerServices& services) { return database::app::ui_locale_code(services.ui_locale); }

// The run's end is reported in the interface's language of the moment, as every other end is.
Task<void> finish_waiting(AppDatabase db, const ScheduledRun& run, std::string status, std::string_view error,
                          std::int64_t at, bool due_only, std::string locale) {
  store::RunFinish finish{.status = std::move(status),
                          .thread_id = std::nullopt,
                          .error = std::string(error),
                          .finished_at = at,
                          .pending_only = true,
                          .due_only = due_only,
                          .effective_locale = std::move(locale)};
  Task<Result<bool>> finishing = db.call([task_id = run.task_id, run_id = run.id, finish](Connection& c) {
    return store::finish_scheduled_run(c, task_id, run_id, finish);
  });
  (void)co_await std::move(finishing);
}

Task<Result<bool>> move_deferred(AppDatabase db, std::int64_t run_id, std::string to,
                                 std::optional<std::int64_t> retry_at, std::optional<std::string> error,
                                 std::int64_t now) {
  return db.call([run_id, to = std::move(to), retry_at, error = std::move(error), now](Connection& c) {
    return store::transition_scheduled_run(c, run_id, "deferred", to, retry_at, error, now);
  });
}

Task<void> settle_deferred(SchedulerServices services, AppDatabase db, ScheduledRun run) {
  const std::int64_t t = now_ms(services);
  if (run.status == "approval") {
    // Its request expired: the run is due only once its retry time, the deadline, has come.
    Task<void> expiring = finish_waiting(db, run, "skipped", kApprovalExpired, t, true, locale_of(services));
    co_await std::move(expiring);
    emit_tasks_changed(services);
    co_return;
  }
  Task<Result<std::optional<ScheduledTask>>> reading = database::app::read_scheduled_task(db, run.task_id);
  Result<std::optional<ScheduledTask>> task = co_await std::move(reading);
  // A task read that failed, or a deleted task (whose deletion settles its runs), waits for the next pass.
  if (!task || !*task) co_return;
  const bool manual = run.trigger == "manual";
  if (!manual && !(*task)->enabled) {
    Task<void> cancelling = finish_waiting(db, run, "cancelled", kPausedOrUnavailable, t, false, locale_of(services));
    co_await std::move(cancelling);
    emit_tasks_changed(services);
    co_return;
  }
  // A manual prompt run starts whatever the desktop looks like; the probe, which takes the desktop lock
  // for a moment, is left alone for it.
  const bool probe = !(manual && !(*task)->workflow_name);
  const DesktopState desktop = probe && services.desktop_state ? services.desktop_state() : DesktopState{};
  const RunGate verdict = check_run_desktop_policy(**task, manual, desktop);
  switch (verdict.kind) {
    case RunGate::skip: {
      Task<void> skipping = finish_waiting(db, run, "skipped", verdict.reason, t, false, locale_of(services));
      co_await std::move(skipping);
      break;
    }
    case RunGate::defer: {
      Task<Result<bool>> deferring =
          move_deferred(db, run.id, "deferred", t + services.timings.defer_ms, verdict.reason, t);
      (void)co_await std::move(deferring);
      break;
    }
    case RunGate::proceed: {
      Task<Result<bool>> starting = move_deferred(db, run.id, "running", std::nullopt, std::nullopt, t);
      Result<bool> started = co_await std::move(starting);
      // Cancelled, finished or deleted meanwhile: nothing to start.
      if (started && *started) spawn_run(services, **task, run.id, manual);
      break;
    }
  }
  emit_tasks_changed(services);
}

}  // namespace

Task<void> settle_waiting_runs(SchedulerServices services, AppDatabase db, std::int64_t now, bool wake) {
  Task<Result<std::vector<ScheduledRun>>> listing =
      db.call([now](Connection& c) { return store::list_due_waiting_runs(c, now); });
  Result<std::vector<ScheduledRun>> due = co_await std::move(listing);
  if (!due) co_return;
  for (const ScheduledRun& run : *due) {
    if (wake) {
      Task<void> dropping = finish_waiting(db, run, "skipped", kMissedWhileAsleep, now, true, locale_of(services));
      co_await std::move(dropping);
      emit_tasks_changed(services);
      continue;
    }
    Task<void> settling = settle_deferred(services, db, run);
    co_await std::move(settling);
  }
}

}  // namespace tavrin::scheduler
