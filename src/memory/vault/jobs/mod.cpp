#include "memory/vault/jobs/mod.hpp"

#include "memory/infra/state.hpp"
#include "memory/vault/jobs/digest.hpp"
#include "memory/vault/jobs/radar_timer.hpp"
#include "memory/vault/jobs/recap_job.hpp"
#include "memory/vault/jobs/sync_timer.hpp"

namespace tavrin::memory::vault::jobs {

void start_memory_jobs(const Executor& executor, MemoryRuntime memory, const MemoryRegistrations& services,
                       std::optional<platform::framework::AppHandle> app) {
  const MemoryJobTimings& timings = services.job_timings;
  spawn(executor, run_digest_job(memory_job_runner(services, app), timings.digest_period), "memory digest");
  spawn(executor, daily_recap_job(memory, recap_schedule(services, app)), "memory daily recap");
  spawn(executor, run_sync_timer(memory.state->sync_passes, memory.db, memory.root, timings.sync_period),
        "memory sync timer");
  spawn(executor, run_radar_timer(memory.db, {}, timings), "memory radar timer");
}

}  // namespace tavrin::memory::vault::jobs
