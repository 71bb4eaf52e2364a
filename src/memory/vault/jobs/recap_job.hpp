// When daily recaps are made: the daily job checks at least once a minute (and exactly at the start of a
// recap day) whether the last completed recap day still lacks its recap and runs it; the trigger command
// runs the same catch-up step at once; one run lock keeps them apart. Also the recap mode command, with
// the checks a new mode needs first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "memory/infra/bridge/time_windows.hpp"
#include "memory/infra/job_loop.hpp"
#include "memory/infra/runtime.hpp"
#include "memory/vault/jobs/recap.hpp"
#include "memory/vault/jobs/recap_run.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::models::providers {
struct Provider;
}

namespace tavrin::memory::vault::jobs {

inline constexpr std::string_view kRecapCell = "memory-recap-job";
inline constexpr std::string_view kRecapAlreadyRunning = "Time machine recap is already running";

// The run itself; tests hand in their own.
using RecapRun = std::function<Task<Status>(std::optional<std::string> target, MemoryRuntime memory, std::string date,
                                            std::string window_start, std::string window_end)>;

struct RecapSchedule {
  const infra::bridge::TimeSource* time = &infra::bridge::system_time_source();
  // Empty: run_timeline_recap with `services`, its page written into the runtime's vault with `app`
  // hearing of it.
  RecapRun run;
  RecapServices services;
  std::optional<platform::framework::AppHandle> app;
  // The daily job's checks and back-off.
  MemoryJobTimings timings;
};

// What the recap catch-ups of one memory runtime share (its state keeps one): the one-permit run lock
// that keeps the daily job and the trigger command apart, and the skip lines already written, each
// written once until what it reports changes.
struct RecapRuns {
  std::atomic<bool> running{false};
  std::atomic<bool> local_skip_logged{false};
  std::mutex mutex;
  std::optional<std::chrono::year_month_day> accepted_logged;  // guarded by mutex
};

// One catch-up step under the runtime's run lock (only ever tried: a held lock fails at once with
// kRecapAlreadyRunning).
[[nodiscard]] Task<Status> recap_catch_up(MemoryRuntime memory, RecapSchedule schedule);

// The pause after a pass: the time to the next recap day, at most the check interval, times 2^failures
// (at most 2^6) when a pass failed, at most the back-off cap.
std::chrono::milliseconds recap_job_wait(std::chrono::milliseconds until_next_day, std::uint32_t failures,
                                         const MemoryJobTimings& timings);

// Never returns.
Task<void> daily_recap_job(MemoryRuntime memory, RecapSchedule schedule);

// A heartbeat, then the catch-up step; the error text with its causes.
[[nodiscard]] Task<Status> trigger_timeline_recap(MemoryRuntime memory, RecapSchedule schedule);

// What a mode change reaches beyond the settings file; the desktop command fills them in.
struct RecapModeServices {
  // Fails with "app restart or update is in progress; sidecar spawn blocked" while launches are blocked.
  std::function<Status()> check_spawn_allowed;
  std::function<Task<Status>()> ensure_runtime_current;
  std::function<Task<Status>()> start_chat_server;
  std::function<Task<std::vector<models::providers::Provider>>()> load_providers;
  std::function<Task<bool>()> signed_in;
  // Raises the timeline's activity floor to an RFC 3339 UTC time; empty: no activity state to raise.
  std::function<Task<Status>(std::string now_utc)> raise_activity_floor;
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

// Answers the stored mode's text.
[[nodiscard]] Task<Result<std::string>> set_timeline_recap_mode(TimelineRecapMode mode,
                                                                std::optional<std::string> cloud_target,
                                                                RecapModeServices services);

}  // namespace tavrin::memory::vault::jobs
