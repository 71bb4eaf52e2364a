// What the memory background jobs share: their long waits in one record (so tests never wait real
// minutes), the periodic timer they tick on, and their log line form.
//
//   PeriodicTimer timer(timings.sync_period);
//   co_await timer.tick();  // the first tick fires at once
//   while (true) { co_await timer.tick(); co_await sync(); }
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"

namespace tavrin::memory {

// The program uses the defaults, shortened by the start-up's timing overrides.
struct MemoryJobTimings {
  std::chrono::milliseconds digest_period{std::chrono::hours(6)};         // "memory_digest_period_ms"
  std::chrono::milliseconds sync_period{std::chrono::seconds(900)};       // "memory_sync_period_ms"
  std::chrono::milliseconds radar_start_delay{std::chrono::seconds(30)};  // "memory_radar_start_delay_ms"
  std::chrono::milliseconds radar_period{std::chrono::hours(1)};          // "memory_radar_period_ms"
  // The recap job checks at least this often, and backs off after failures to at most the cap.
  std::chrono::milliseconds recap_check{std::chrono::seconds(60)};        // "memory_recap_check_ms"
  std::chrono::milliseconds recap_backoff_cap{std::chrono::hours(1)};     // "memory_recap_backoff_cap_ms"
  // Between two attempts of a recap's model request.
  std::chrono::milliseconds recap_retry_delay{std::chrono::seconds(10)};  // "memory_recap_retry_delay_ms"
};

// The defaults, shortened where `overrides` names a member: what the start-up puts in the memory services
// record.
MemoryJobTimings memory_job_timings(const TimingOverrides& overrides);
bool is_memory_job_timing(std::string_view member);

// Ticks every `period` on a fixed schedule from its creation: the first tick completes at once, and
// ticks that fell due while the owner was busy complete back to back until the schedule has caught up.
// The schedule is read on `clock`.
class PeriodicTimer {
 public:
  explicit PeriodicTimer(std::chrono::steady_clock::duration period,
                         std::shared_ptr<const tavrin::Clock> clock = shared_real_clock());
  Task<void> tick();

 private:
  std::shared_ptr<const tavrin::Clock> clock_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

// One line to the log file only: the background jobs keep the terminal quiet.
void job_log_line(std::string_view line);

}  // namespace tavrin::memory
