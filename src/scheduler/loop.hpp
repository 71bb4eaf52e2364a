// The scheduler's loop: a pass every interval turns the automations' due occurrences into runs (each
// occurrence reserved once, a missed one recorded as one "skipped" run, the rest handed to the executor
// under the task's policy), then settles the runs that wait (waiting.hpp). The pass clock tells a computer
// that slept from the wall and monotonic clocks: the monotonic clock stops in a suspend, the wall clock
// does not.
//
//   PassClock clock(*services.clock);
//   PassClock::Pass pass = clock.begin(*services.clock);
//   co_await scheduler_tick(services, pass.since, pass.wake);
//   clock.end(pass, *services.clock);
//
// The whole of it is one task, started once by the desktop start-up and never awaited:
//
//   spawn(app.executor(), scheduler_start(scheduler_services(app, overrides)), "automation scheduler");
#pragma once

#include <cstdint>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"
#include "scheduler/services.hpp"

namespace tavrin::scheduler {

inline constexpr std::string_view kMissedOccurrence = "Scheduled time was missed; no catch-up";
inline constexpr std::string_view kSupersededByNextOccurrence = "Superseded by the next scheduled occurrence";

// The defaults, shortened where `overrides` names "scheduler_first_pass_ms", "scheduler_pass_interval_ms" or
// "scheduler_stop_wait_ms".
SchedulerTimings scheduler_timings(const TimingOverrides& overrides);
bool is_scheduler_timing(std::string_view member);

// Whether the sleep between two passes hid a suspend or a jump of the wall clock: a wall gap of more than
// a minute, or a wall gap more than ten seconds longer than the monotonic one. A wall clock set back never
// counts.
bool woke_between_passes(std::int64_t wall_gap_ms, std::int64_t monotonic_gap_ms);

// Whether the wall clock was set back between two passes: it moved on more than ten seconds less than
// the monotonic clock did.
bool clock_set_back(std::int64_t wall_gap_ms, std::int64_t monotonic_gap_ms);

// The loop's readings of the clocks between passes.
class PassClock {
 public:
  // The readings at the end of the start-up: the wall clock, then the monotonic clock.
  explicit PassClock(const Clock& clock);

  struct Pass {
    std::int64_t since = 0;  // the wall time at which the previous pass began (the start-up's end at first)
    std::int64_t cycle = 0;  // this pass's wall time
    bool wake = false;
    bool set_back = false;  // the wall clock was set back since the previous pass
  };
  // Read just before a pass.
  Pass begin(const Clock& clock) const;
  // Read just after it.
  void end(const Pass& pass, const Clock& clock);

 private:
  std::int64_t last_pass_ = 0;
  std::int64_t last_wall_ = 0;
  MonotonicTime last_monotonic_{};
};

// One pass: the analytics drain, the due tasks (each reserved, then skipped as missed or executed), and
// the waiting runs. `since` is the wall time at which the previous pass began; with `wake` every due
// occurrence and waiting run counts as missed. Failures are logged or ignored, never returned.
[[nodiscard]] Task<void> scheduler_tick(SchedulerServices services, std::int64_t since, bool wake);

// What a clock that read later than it does now left ahead of the schedule: an enabled task whose next
// run lies beyond its first occurrence from now returns to that occurrence (from its newest handled
// occurrence instead, when that lies at most an hour ahead: a small correction runs nothing twice), and
// a waiting run looked at later than a whole wait from now is looked at a whole wait from now. Without it
// they would wait until the wall clock caught up again, which may be months. The loop runs it after a
// pass clock sees the wall clock set back, the start-up once (a clock set back while the program was
// closed cannot be told).
[[nodiscard]] Task<void> realign_with_clock(SchedulerServices services);

// Passes for ever, the first the timings' first wait after `clock`'s readings, each later one the pass
// interval after the previous one ended.
[[nodiscard]] Task<void> scheduler_loop(SchedulerServices services, PassClock clock);

// The repair of what a previous process left (startup.cpp): its executing runs become "interrupted" (with
// their chats' error and their tasks' last outcome), its waiting runs "skipped". Whether it committed,
// failed or found no database, the repair latch opens afterwards, so that no run of this process starts
// before it and is taken for a left-over.
[[nodiscard]] Task<void> repair_unfinished_runs(SchedulerServices services);

// The scheduler's one long-lived task: the repair, the analytics drain, then the loop, whose first pass
// comes the first-pass wait after this start-up. It returns only when the process ends it.
[[nodiscard]] Task<void> scheduler_start(SchedulerServices services);
// The same after a repair the caller already awaited.
[[nodiscard]] Task<void> scheduler_after_repair(SchedulerServices services);

}  // namespace tavrin::scheduler
