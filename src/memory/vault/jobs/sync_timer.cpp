#include "memory/vault/jobs/sync_timer.hpp"

#include "memory/infra/backfill.hpp"
#include "memory/infra/job_loop.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::memory::vault::jobs {

Task<void> run_sync_timer(std::shared_ptr<SyncPasses> passes, database::vault::Db db, std::filesystem::path vault_root,
                          std::chrono::milliseconds period, std::shared_ptr<models::providers::ProviderStore> providers) {
  status::record_status_ok(kEmbeddingBackfillCell);
  PeriodicTimer timer(period);
  co_await timer.tick();
  while (true) {
    co_await timer.tick();
    // The pass reports its own problems (its report, the status cell and standard error).
    Task<SyncReport> syncing = run_memory_sync(passes, db, vault_root, SyncOptions{.embedder = std::nullopt, .timings = {}, .providers = providers});
    (void)co_await std::move(syncing);
  }
}

}  // namespace tavrin::memory::vault::jobs
