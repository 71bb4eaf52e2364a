#include "memory/vault/jobs/mod.hpp"

#include "memory/vault/jobs/digest.hpp"
#include "memory/vault/jobs/radar_timer.hpp"
#include "memory/vault/jobs/recap_job.hpp"
#include "memory/vault/jobs/sync_timer.hpp"

namespace tavrin::memory::vault::jobs {

void start_memory_jobs(const Executor& executor, MemoryRuntime memory) {
  spawn(executor, run_digest_job(), "memory digest");
  spawn(executor, daily_recap_job(memory), "memory daily recap");
  spawn(executor, run_sync_timer(memory.db, memory.root), "memory sync timer");
  spawn(executor, run_radar_timer(memory.db), "memory radar timer");
}

}  // namespace tavrin::memory::vault::jobs
