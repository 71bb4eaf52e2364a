// The source-sync timer: every sync period it pulls the vault's memory sources and fills in the embedding
// vectors the index still lacks. The first sync runs one period after start.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/infra/backfill.hpp"

namespace tavrin::memory::vault::jobs {

// Marks the cell memory-embedding-backfill-job healthy at once, then never returns. Its passes take turns
// with the others of `passes`; the configured embedder is looked up in `providers`.
Task<void> run_sync_timer(std::shared_ptr<SyncPasses> passes, database::vault::Db db, std::filesystem::path vault_root,
                          std::chrono::milliseconds period, std::shared_ptr<models::providers::ProviderStore> providers);

}  // namespace tavrin::memory::vault::jobs
