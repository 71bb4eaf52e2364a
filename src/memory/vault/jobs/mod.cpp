#include "memory/vault/jobs/mod.hpp"

#include "memory/infra/state.hpp"
#include "memory/radar/extraction/check_analytics.hpp"
#include "memory/radar/extraction/run.hpp"
#include "memory/radar/sync.hpp"
#include "memory/startup.hpp"
#include "memory/vault/jobs/digest.hpp"
#include "memory/vault/jobs/radar_timer.hpp"
#include "memory/vault/jobs/recap_job.hpp"
#include "memory/vault/jobs/sync_timer.hpp"

namespace tavrin::memory::vault::jobs {

using radar::RadarSyncRan;

namespace {

// The program's extraction: the sync's Google connection and service locks, the configured model.
radar::extraction::TodoExtractionServices todo_extraction_services(const MemoryRegistrations& services,
                                                                   const platform::framework::AppHandle& app,
                                                                   const std::shared_ptr<radar::RadarSync>& sync) {
  radar::extraction::TodoExtractionServices out;
  out.app = app;
  out.analytics = radar::todos::process_analytics_sink();
  out.google_connected = [sync]() -> Task<bool> { co_return co_await radar::radar_google_connected(*sync); };
  if (auto google = sync->services().google) {
    out.wait_for_google_services = [google]() -> Task<void> {
      for (auto service : {integrations::google::GoogleService::gmail, integrations::google::GoogleService::calendar}) {
        AsyncMutex::Lock held = co_await google->google_token_lock(service).lock();
      }
    };
  }
  out.default_target = services.todo_model_target;
  out.pass = services.todo_extraction_pass;
  return out;
}

}  // namespace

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
      auto extraction = std::make_shared<radar::extraction::TodoExtraction>(
          executor, todo_extraction_services(services, *app, sync));
      app->manage(extraction);
      radar.run_radar_check = [sync, extraction](RadarSyncTrigger trigger) -> Task<Status> {
        const auto analytics = radar::todos::radar_operation_analytics("system", radar::todos::process_analytics_sink());
        const tavrin::Clock& clock = *sync->services().clock;
        const MonotonicTime started = clock.monotonic_now();
        RadarSyncRan ran = co_await sync->run_or_join(trigger);
        if (!ran.joined) {
          radar::extraction::capture_radar_sync_stage(analytics, started, clock.monotonic_now(),
                                                      radar_sync_trigger_text(trigger), ran.report);
        }
        if (!ran.report) co_return std::unexpected(std::move(ran.report).error());
        // Only the check that ran the sync queues the extraction after it, under the sync's epochs.
        if (ran.output && ran.output->follow_up) {
          extraction->schedule_extraction_run({ran.output->gmail_generation, ran.output->calendar_generation});
        }
        co_return Status{};
      };
    }
  }
  spawn(executor, run_radar_timer(memory.db, std::move(radar), timings), "memory radar timer");
}

}  // namespace tavrin::memory::vault::jobs
