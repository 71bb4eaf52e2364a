#include "scheduler/loop.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "scheduler/executor.hpp"
#include "scheduler/schedule_rules.hpp"
#include "scheduler/store_names.hpp"
#include "scheduler/waiting.hpp"

namespace tavrin::scheduler {

namespace {

std::int64_t wall_ms(const Clock& clock) { return static_cast<std::int64_t>(unix_millis(clock.system_now())); }

const Clock& clock_of(const SchedulerServices& services) { return *services.clock; }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (b < 0 && a > kMax + b) return kMax;
  if (b > 0 && a < kMin + b) return kMin;
  return a - b;
}

// The next occurrence after `now`, none when the schedule cannot give one (which is logged and recorded
// on the task: it will not repeat).
Task<std::optional<std::int64_t>> next_occurrence_of(AppDatabase db, ScheduledTask task, std::int64_t now) {
  auto schedule = task_schedule(task);
  Result<std::int64_t> next = schedule ? next_occurrence(*schedule, now) : Result<std::int64_t>(fail(schedule.error()));
  if (next) co_return *next;
  const std::string why = next.error().what();
  print_stderr_line("scheduler: task " + task.id + " has no computable next run (" + why + "); it will not repeat");
  Task<Status> recording = db.call([id = task.id, now, text = "schedule error, the task will not repeat: " + why](
                                       Connection& c) { return store::record_schedule_error(c, id, now, text); });
  (void)co_await std::move(recording);
  co_return std::nullopt;
}

// A finished "skipped" run of the occurrence; a failure to record it is ignored, the event still goes.
Task<void> record_skipped(const SchedulerServices& services, AppDatabase db, std::string task_id, std::int64_t now,
                          std::optional<std::int64_t> scheduled_at, std::string error) {
  store::RunStart skipped{.task_id = std::move(task_id),
                                .started_at = now,
                                .status = "skipped",
                                .manual = false,
                                .scheduled_at = scheduled_at,
                                .retry_at = std::nullopt,
                                .error = std::move(error)};
  Task<Result<std::int64_t>> starting =
      db.call([skipped = std::move(skipped)](Connection& c) { return store::start_scheduled_run(c, skipped); });
  (void)co_await std::move(starting);
  emit_tasks_changed(services);
}

Task<void> handle_due_task(SchedulerServices services, AppDatabase db, ScheduledTask task, std::int64_t now,
                           std::int64_t since, bool wake) {
  Task<std::optional<std::int64_t>> computing = next_occurrence_of(db, task, now);
  const std::optional<std::int64_t> next = co_await std::move(computing);
  Task<Result<bool>> reserving =
      db.call([id = task.id, expected = task.next_run_at, updated = task.updated_at, next](Connection& c) {
        return store::set_next_run(c, id, expected, updated, next);
      });
  Result<bool> reserved = co_await std::move(reserving);
  if (!reserved) {
    print_stderr_line("scheduler: set_next_run failed for " + task.id + ": " + reserved.error().what());
    co_return;
  }
  // Edited, paused, resumed or deleted since it was read: the next pass reads it afresh.
  if (!*reserved) co_return;
  const std::optional<std::int64_t> scheduled_at = task.next_run_at;
  if (wake || (scheduled_at && *scheduled_at < since)) {
    Task<void> skipping = record_skipped(services, db, task.id, now, scheduled_at, std::string(kMissedOccurrence));
    co_await std::move(skipping);
    co_return;
  }
  Task<Status> superseding = db.call([id = task.id, now](Connection& c) {
    return store::cancel_waiting_runs(c, id, now, kSupersededByNextOccurrence);
  });
  (void)co_await std::move(superseding);
  Task<Result<std::int64_t>> executing = execute_run(services, task, false);
  Result<std::int64_t> started = co_await std::move(executing);
  if (!started) {
    Task<void> skipping = record_skipped(services, db, task.id, now, scheduled_at, started.error().what());
    co_await std::move(skipping);
  }
}

// How far ahead of a set-back clock an occurrence already handled may lie and still count as handled.
constexpr std::int64_t kHandledAheadKept = 3'600'000;

constexpr TimingMember<SchedulerTimings> kTimingMembers[] = {
    {"scheduler_first_pass_ms", &SchedulerTimings::first_pass},
    {"scheduler_pass_interval_ms", &SchedulerTimings::pass_interval},
    {"scheduler_stop_wait_ms", &SchedulerTimings::stop_wait},
};

}  // namespace

SchedulerTimings scheduler_timings(const TimingOverrides& overrides) {
  return overrides.shortened<SchedulerTimings>(kTimingMembers);
}

bool is_scheduler_timing(std::string_view member) { return lists_timing(kTimingMembers, member); }

bool woke_between_passes(std::int64_t wall_gap_ms, std::int64_t monotonic_gap_ms) {
  return wall_gap_ms >= 60'001 || saturating_sub(wall_gap_ms, monotonic_gap_ms) >= 10'001;
}

bool clock_set_back(std::int64_t wall_gap_ms, std::int64_t monotonic_gap_ms) {
  return saturating_sub(wall_gap_ms, monotonic_gap_ms) <= -10'001;
}

PassClock::PassClock(const Clock& clock) {
  last_wall_ = wall_ms(clock);
  last_pass_ = last_wall_;
  last_monotonic_ = clock.monotonic_now();
}

PassClock::Pass PassClock::begin(const Clock& clock) const {
  Pass pass;
  pass.since = last_pass_;
  pass.cycle = wall_ms(clock);
  const auto elapsed = clock.monotonic_now() - last_monotonic_;
  const std::int64_t monotonic_gap = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::int64_t wall_gap = saturating_sub(pass.cycle, last_wall_);
  pass.wake = woke_between_passes(wall_gap, monotonic_gap);
  pass.set_back = clock_set_back(wall_gap, monotonic_gap);
  return pass;
}

void PassClock::end(const Pass& pass, const Clock& clock) {
  last_pass_ = pass.cycle;
  last_wall_ = wall_ms(clock);
  last_monotonic_ = clock.monotonic_now();
}

Task<void> scheduler_tick(SchedulerServices services, std::int64_t since, bool wake) {
  // The database may come later (an open that failed at start-up succeeds on a retry): each pass
  // obtains it again, and everything the pass starts uses the pass's handle.
  if (services.database_source) services.database = database::app::database_from(services.database_source);
  if (!services.database) co_return;
  AppDatabase db = *services.database;
  if (services.drain_analytics) {
    Task<void> draining = services.drain_analytics(db);
    co_await std::move(draining);
  }
  const std::int64_t now = now_ms(services);
  Task<Result<std::vector<ScheduledTask>>> listing = db.call([now](Connection& c) { return store::list_due_tasks(c, now); });
  Result<std::vector<ScheduledTask>> due = co_await std::move(listing);
  if (!due) {
    print_stderr_line("scheduler: due_tasks failed: " + due.error().what());
    co_return;
  }
  for (ScheduledTask& task : *due) {
    Task<void> handling = handle_due_task(services, db, std::move(task), now, since, wake);
    co_await std::move(handling);
  }
  Task<void> waiting = settle_waiting_runs(services, db, now, wake);
  co_await std::move(waiting);
}

Task<void> realign_with_clock(SchedulerServices services) {
  if (services.database_source) services.database = database::app::database_from(services.database_source);
  if (!services.database) co_return;
  AppDatabase db = *services.database;
  const std::int64_t now = now_ms(services);
  Task<Result<std::vector<ScheduledTask>>> listing =
      db.call([](Connection& c) { return store::list_scheduled_tasks(c); });
  Result<std::vector<ScheduledTask>> tasks = co_await std::move(listing);
  if (!tasks) {
    print_stderr_line("scheduler: realigning the automations with the clock failed: " + tasks.error().what());
    co_return;
  }
  std::int64_t moved = 0;
  for (const ScheduledTask& task : *tasks) {
    if (!task.enabled || !task.next_run_at) continue;
    auto schedule = task_schedule(task);
    if (!schedule) continue;
    // A schedule that cannot repeat is the due pass's to record.
    if (Result<std::int64_t> next = next_occurrence(*schedule, now); !next || *next >= *task.next_run_at) continue;
    // A correction of up to an hour keeps the occurrences already handled: the one that ran a minute
    // before the clock was set back a few minutes does not run again. One handled further ahead was handled
    // by a clock that was wrong, and the schedule starts again from now.
    Task<Result<std::optional<std::int64_t>>> reading =
        db.call([id = task.id, not_after = saturating_add(now, kHandledAheadKept)](Connection& c) {
          return store::latest_scheduled_occurrence(c, id, not_after);
        });
    Result<std::optional<std::int64_t>> handled = co_await std::move(reading);
    if (!handled) continue;
    const std::int64_t after = handled->value_or(now) > now ? **handled : now;
    Result<std::int64_t> next = next_occurrence(*schedule, after);
    if (!next || *next >= *task.next_run_at) continue;
    // Compared and set like a reservation: an edit since the read wins.
    Task<Result<bool>> moving =
        db.call([id = task.id, expected = task.next_run_at, updated = task.updated_at, next = *next](Connection& c) {
          return store::set_next_run(c, id, expected, updated, next);
        });
    Result<bool> set = co_await std::move(moving);
    if (set && *set) ++moved;
  }
  Task<Result<std::int64_t>> waiting = db.call([now, timings = services.timings](Connection& c) {
    return store::pull_back_waiting_runs(c, now, timings.defer_ms, timings.approval_ms);
  });
  Result<std::int64_t> pulled = co_await std::move(waiting);
  if (pulled) moved += *pulled;
  if (moved > 0) emit_tasks_changed(services);
}

Task<void> scheduler_loop(SchedulerServices services, PassClock clock) {
  std::chrono::milliseconds wait = services.timings.first_pass;
  for (;;) {
    co_await sleep_for(wait);
    wait = services.timings.pass_interval;
    const PassClock::Pass pass = clock.begin(clock_of(services));
    if (pass.set_back) {
      Task<void> realigning = realign_with_clock(services);
      co_await std::move(realigning);
    }
    Task<void> ticking = scheduler_tick(services, pass.since, pass.wake);
    co_await std::move(ticking);
    clock.end(pass, clock_of(services));
  }
}

}  // namespace tavrin::scheduler
