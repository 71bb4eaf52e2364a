// The Radar timer: a launch pass 30 seconds after start, then a timer pass every hour. A pass refreshes
// the external task sources and, when Google is connected, syncs the Radar mail and calendar cache (the
// launch pass only when the last successful sync is an hour old or none is recorded).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/infra/job_loop.hpp"

namespace tavrin::memory::vault::jobs {

enum class RadarSyncTrigger { timer, manual, launch };
std::string_view radar_sync_trigger_text(RadarSyncTrigger trigger);

inline constexpr std::int64_t kRadarLaunchMinAgeMs = 3'600'000;

// What a pass calls; each member left empty keeps its stand-in: Google not connected, no external task
// sources, a Radar check that does nothing.
struct RadarTimerServices {
  std::function<Task<bool>()> google_connected;
  std::function<Task<void>(std::string trigger)> refresh_external_tasks;
  std::function<Task<Status>(RadarSyncTrigger trigger)> run_radar_check;
  // The last successful sync in Unix ms; empty: read from the memory index.
  std::function<Task<Result<std::optional<std::int64_t>>>()> last_ok_sync_at;
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

// `SELECT MAX(finished_at) FROM radar_sync_runs WHERE ok = 1`.
[[nodiscard]] Task<Result<std::optional<std::int64_t>>> last_ok_radar_sync_at(database::vault::Db db);

// The two Radar halves of a pass; they report their own failures on standard error.
Task<void> radar_launch_check(const RadarTimerServices& services);
Task<void> radar_timer_check(const RadarTimerServices& services);
// One pass: the external task refresh and the Radar half, both run to their end.
Task<void> run_radar_pass(const RadarTimerServices& services, bool launch);

// The launch pass after `timings.radar_start_delay`, then a pass every `timings.radar_period`. Never
// returns.
Task<void> run_radar_timer(database::vault::Db db, RadarTimerServices services, MemoryJobTimings timings);

}  // namespace tavrin::memory::vault::jobs
