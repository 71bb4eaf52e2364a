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
  const std::string trigger_text(vault::jobs::radar_sync_trigger_text(trigger));
  // The stage is on record before any joiner has the result or the interface hears of the end.
  auto report_stage = [&](const Result<RadarSyncOutput>& pass) {
    if (!pass) {
      analytics.capture_radar_check_completed("sync", trigger_text, "failure", pass.error().what(),
                                              nlohmann::json::object());
    } else if (auto stage = sync_stage_outcome(pass->report)) {
      analytics.capture_radar_check_completed("sync", trigger_text, stage->outcome, stage->failure,
                                              {{"added", stage->added}, {"updated", stage->updated}});
    }
  };
  RadarSyncRan ran = co_await sync.run_or_join(trigger, report_stage);
  if (ran.joined) co_return std::move(ran.report);
  if (ran.output && ran.output->follow_up && services.queue_extraction) {
    services.queue_extraction(AccountEpochs{ran.output->gmail_generation, ran.output->calendar_generation});
  }
  co_return std::move(ran.report);
}

}  // namespace tavrin::memory::radar::todos
