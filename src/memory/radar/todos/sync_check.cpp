#include "memory/radar/todos/sync_check.hpp"

#include <nlohmann/json.hpp>

#include "memory/vault/jobs/radar_timer.hpp"

namespace tavrin::memory::radar::todos {

std::optional<SyncStageOutcome> sync_stage_outcome(const RadarSyncReport& report) {
  if (report.ok && report.services.empty()) return std::nullopt;
  SyncStageOutcome stage{.outcome = "failure", .failure = report.error};
  bool any_ok = false;
  for (const RadarServiceResult& service : report.services) {
    any_ok = any_ok || service.ok;
    stage.added += service.added;
    stage.updated += service.updated;
  }
  if (report.ok) {
    stage.outcome = "success";
  } else if (any_ok) {
    stage.outcome = "partial";
  }
  return stage;
}

Task<Result<RadarSyncReport>> run_radar_sync_check(RadarSync& sync, RadarSyncTrigger trigger,
                                                   const RadarSyncCheckServices& services) {
  RadarOperationAnalytics analytics = radar_operation_analytics("system", services.analytics, services.clock);
  RadarSyncRan ran = co_await sync.run_or_join(trigger);
  if (ran.joined) co_return std::move(ran.report);
  const std::string trigger_text(vault::jobs::radar_sync_trigger_text(trigger));
  if (!ran.report) {
    analytics.capture_radar_check_completed("sync", trigger_text, "failure", ran.report.error().what(),
                                            nlohmann::json::object());
    co_return std::move(ran.report);
  }
  if (auto stage = sync_stage_outcome(*ran.report)) {
    analytics.capture_radar_check_completed("sync", trigger_text, stage->outcome, stage->failure,
                                            {{"added", stage->added}, {"updated", stage->updated}});
  }
  if (ran.output && ran.output->follow_up && services.queue_extraction) {
    services.queue_extraction(AccountEpochs{ran.output->gmail_generation, ran.output->calendar_generation});
  }
  co_return std::move(ran.report);
}

}  // namespace tavrin::memory::radar::todos
