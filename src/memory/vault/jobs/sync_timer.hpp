// The source-sync timer: every sync period it pulls the vault's memory sources and fills in the embedding
// vectors the index still lacks. The first sync runs one period after start.
#pragma once

#include <filesystem>

#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"

namespace tavrin::memory::vault::jobs {

// Marks the cell memory-embedding-backfill-job healthy at once, then never returns.
Task<void> run_sync_timer(database::vault::Db db, std::filesystem::path vault_root);

}  // namespace tavrin::memory::vault::jobs
