// The Radar sync check of `radar_sync_now`: one pass through the sync's single-flight slot, its sync
// stage reported to analytics as the actor "system", and, when the pass asks for it, the to-do
// extraction queued under the pass's account epochs. A caller that joins a running pass gets a copy of
// its result and does nothing else.
#pragma once

#include <functional>
#include <memory>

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

[[nodiscard]] Task<Result<RadarSyncReport>> run_radar_sync_check(RadarSync& sync, RadarSyncTrigger trigger,
                                                                 const RadarSyncCheckServices& services);

}  // namespace tavrin::memory::radar::todos
