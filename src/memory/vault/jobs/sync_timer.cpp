#include "memory/vault/jobs/sync_timer.hpp"

#include "memory/infra/backfill.hpp"
#include "memory/infra/job_loop.hpp"
#include "status/cells.hpp"

namespace tavrin::memory::vault::jobs {

Task<void> run_sync_timer(database::vault::Db db, std::filesystem::path vault_root) {
  status::record_status_ok(kEmbeddingBackfillCell);
  PeriodicTimer timer(memory_job_timings().sync_period);
  co_await timer.tick();
  while (true) {
    co_await timer.tick();
    // The pass reports its own problems (its report, the status cell and standard error).
    Task<SyncReport> syncing = run_memory_sync(db, vault_root);
    (void)co_await std::move(syncing);
  }
}

}  // namespace tavrin::memory::vault::jobs
