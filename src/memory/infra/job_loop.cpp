#include "memory/infra/job_loop.hpp"

#include <algorithm>
#include <cstdio>

#include "core/timing_overrides.hpp"
#include "core/log.hpp"

namespace tavrin::memory {
namespace {


constexpr TimingMember<MemoryJobTimings> kMembers[] = {
    {"memory_digest_period_ms", &MemoryJobTimings::digest_period},
    {"memory_sync_period_ms", &MemoryJobTimings::sync_period},
    {"memory_radar_start_delay_ms", &MemoryJobTimings::radar_start_delay},
    {"memory_radar_period_ms", &MemoryJobTimings::radar_period},
    {"memory_recap_check_ms", &MemoryJobTimings::recap_check},
    {"memory_recap_backoff_cap_ms", &MemoryJobTimings::recap_backoff_cap},
    {"memory_recap_retry_delay_ms", &MemoryJobTimings::recap_retry_delay},
};

}  // namespace

bool is_memory_job_timing(std::string_view member) {
  return lists_timing(kMembers, member);
}

MemoryJobTimings memory_job_timings(const TimingOverrides& overrides) {
  return overrides.shortened<MemoryJobTimings>(kMembers);
}

PeriodicTimer::PeriodicTimer(std::chrono::steady_clock::duration period, std::shared_ptr<const tavrin::Clock> clock)
    : clock_(std::move(clock)),
      period_(std::max<std::chrono::steady_clock::duration>(period, std::chrono::milliseconds(1))),
      next_(clock_->monotonic_now()) {}

Task<void> PeriodicTimer::tick() {
  const auto due = next_;
  next_ += period_;
  const auto now = clock_->monotonic_now();
  if (due > now) co_await sleep_for(due - now);
}

// The background jobs' notes belong in the log: the terminal is left to what the user asked for.
void job_log_line(std::string_view line) {
  log_line(LogLevel::info, "", line, LogReach::log_only);
}

}  // namespace tavrin::memory
