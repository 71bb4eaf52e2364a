#include "memory/vault/jobs/mod.hpp"

#include "memory/infra/state.hpp"
#include "memory/radar/sync.hpp"
#include "memory/startup.hpp"
#include "memory/vault/jobs/digest.hpp"
#include "memory/vault/jobs/radar_timer.hpp"
#include "memory/vault/jobs/recap_job.hpp"
#include "memory/vault/jobs/sync_timer.hpp"

namespace tavrin::memory::vault::jobs {

using radar::RadarSyncRan;

void start_memory_jobs(const Executor& executor, MemoryRuntime memory, const MemoryRegistrations& services,
                       std::optional<platform::framework::AppHandle> app) {
  const MemoryJobTimings& timings = services.job_timings;
  spawn(executor, run_digest_job(memory_job_runner(services, app), timings.digest_period), "memory digest");
  spawn(executor, daily_recap_job(memory, recap_schedule(services, app)), "memory daily recap");
  spawn(executor, run_sync_timer(memory.state->sync_passes, memory.db, memory.root, timings.sync_period),
        "memory sync timer");
  RadarTimerServices radar{};
  if (services.radar_sync && app) {
    if (std::shared_ptr<radar::RadarSync> sync = services.radar_sync(*app, memory.db, memory.root)) {
      app->manage(sync);
      radar.google_connected = [sync]() -> Task<bool> { co_return co_await radar::radar_google_connected(*sync); };
      radar.run_radar_check = [sync](RadarSyncTrigger trigger) -> Task<Status> {
        RadarSyncRan ran = co_await sync->run_or_join(trigger);
        if (!ran.report) co_return std::unexpected(std::move(ran.report).error());
        co_return Status{};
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
