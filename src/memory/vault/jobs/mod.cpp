#include "memory/vault/jobs/mod.hpp"

#include "memory/infra/state.hpp"
#include "memory/radar/extraction/run.hpp"
#include "memory/radar/sync.hpp"
#include "memory/startup.hpp"
#include "memory/vault/jobs/digest.hpp"
#include "memory/vault/jobs/radar_timer.hpp"
#include "memory/vault/jobs/recap_job.hpp"
#include "memory/vault/jobs/sync_timer.hpp"

namespace tavrin::memory::vault::jobs {


namespace {

// The program's extraction: the sync's Google connection and service locks, the configured model.
radar::extraction::TodoExtractionServices todo_extraction_services(const MemoryRegistrations& services,
                                                                   const platform::framework::AppHandle& app,
                                                                   const std::shared_ptr<radar::RadarSync>& sync,
                                                                   const MemoryRuntime& memory) {
  radar::extraction::TodoExtractionServices out;
  out.app = app;
  out.analytics = radar::todos::app_analytics_sink(app);
  out.epochs = radar::account_epochs_reader(radar::todos::app_google_generations(app));
  out.google_connected = [sync]() -> Task<bool> { co_return co_await radar::radar_google_connected(*sync); };
  if (auto google = sync->services().google) {
    out.wait_for_google_services = [google]() -> Task<void> {
      for (auto service : {integrations::google::GoogleService::gmail, integrations::google::GoogleService::calendar}) {
        AsyncMutex::Lock held = co_await google->google_token_lock(service).lock();
      }
    };
  }
  out.default_target = services.todo_model_target;
  if (services.todo_extraction_pass) out.pass = services.todo_extraction_pass(app, memory.db, memory.root);
  return out;
}

// A plain function, so that the coroutine frame owns its copies of the two.
Task<Status> radar_check(std::shared_ptr<radar::RadarSync> sync,
                         std::shared_ptr<radar::extraction::TodoExtraction> extraction, RadarSyncTrigger trigger) {
  auto checked = co_await extraction->run_radar_check(*sync, trigger);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  co_return Status{};
}

}  // namespace

void start_memory_jobs(const Executor& executor, MemoryRuntime memory, const MemoryRegistrations& services,
                       std::optional<platform::framework::AppHandle> app) {
  const MemoryJobTimings& timings = services.job_timings;
  spawn(executor, run_digest_job(memory_job_runner(services, app), timings.digest_period), "memory digest");
  spawn(executor, daily_recap_job(memory, recap_schedule(services, app)), "memory daily recap");
  spawn(executor,
        run_sync_timer(memory.state->sync_passes, memory.db, memory.root, timings.sync_period, memory.model_road.providers),
        "memory sync timer");
  RadarTimerServices radar{};
  if (services.radar_sync && app) {
    if (std::shared_ptr<radar::RadarSync> sync = services.radar_sync(*app, memory.db, memory.root)) {
      app->manage(sync);
      radar.google_connected = [sync]() -> Task<bool> { co_return co_await radar::radar_google_connected(*sync); };
      auto extraction = std::make_shared<radar::extraction::TodoExtraction>(
          executor, todo_extraction_services(services, *app, sync, memory));
      app->manage(extraction);
      radar.run_radar_check = [sync, extraction](RadarSyncTrigger trigger) {
        return radar_check(sync, extraction, trigger);
      };
    }
  }
  if (services.refresh_external_tasks && app) {
    radar.refresh_external_tasks = [refresh = services.refresh_external_tasks, app = *app](std::string trigger) {
      return refresh(app, std::move(trigger));
    };
  }
  spawn(executor, run_radar_timer(memory.db, std::move(radar), timings), "memory radar timer");
}

}  // namespace tavrin::memory::vault::jobs
