// The Radar sync check that `radar_sync_now` and the Radar timer share: one pass through the sync's
// single-flight slot, its stage reported to analytics as the actor "system", and, when the pass asks
// for it, the to-do extraction queued with the pass's account epochs. A caller that joins a running
// pass gets a copy of its result and does nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "memory/radar/account_epochs.hpp"
#include "memory/radar/sync.hpp"
#include "memory/radar/todos/effects.hpp"

namespace tavrin::memory::radar::todos {

struct RadarSyncCheckServices {
  AnalyticsSink analytics = {};  // empty: no analytics
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  // Queues the after-sync extraction under the pass's epochs; empty: nothing is queued.
  std::function<void(AccountEpochs)> queue_extraction = {};
};

// How a pass's report reads for analytics: none for a pass with nothing to sync that went well.
struct SyncStageOutcome {
  std::string outcome;  // "success", "partial" or "failure"
  std::optional<std::string> failure;
  std::uint32_t added = 0;
  std::uint32_t updated = 0;
};
[[nodiscard]] std::optional<SyncStageOutcome> sync_stage_outcome(const RadarSyncReport& report);

[[nodiscard]] Task<Result<RadarSyncReport>> run_radar_sync_check(RadarSync& sync, RadarSyncTrigger trigger,
                                                                 const RadarSyncCheckServices& services);

}  // namespace tavrin::memory::radar::todos
