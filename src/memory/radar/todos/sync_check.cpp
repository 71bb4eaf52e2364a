#include "memory/radar/todos/sync_check.hpp"

#include "memory/radar/extraction/check_analytics.hpp"
#include "memory/vault/jobs/radar_timer.hpp"

namespace tavrin::memory::radar::todos {

Task<Result<RadarSyncReport>> run_radar_sync_check(RadarSync& sync, RadarSyncTrigger trigger,
                                                   const RadarSyncCheckServices& services) {
  const RadarOperationAnalytics analytics = radar_operation_analytics("system", services.analytics);
  const MonotonicTime started = services.clock->monotonic_now();
  RadarSyncRan ran = co_await sync.run_or_join(trigger);
  if (ran.joined) co_return std::move(ran.report);
  extraction::capture_radar_sync_stage(analytics, started, services.clock->monotonic_now(),
                                       vault::jobs::radar_sync_trigger_text(trigger), ran.report);
  if (ran.output && ran.output->follow_up && services.queue_extraction) {
    services.queue_extraction(AccountEpochs{ran.output->gmail_generation, ran.output->calendar_generation});
  }
  co_return std::move(ran.report);
}

}  // namespace tavrin::memory::radar::todos
