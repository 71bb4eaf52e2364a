// One pass of the memory sync: the vault's declared sources counted (nothing is fetched for them, Radar
// owns mail and calendar), then the chunks without a vector embedded.
#pragma once

#include <filesystem>
#include <optional>

#include "core/runtime.hpp"
#include "memory/infra/bridge/server.hpp"

namespace tavrin::memory::infra::bridge {

inline constexpr std::string_view kBackfillCell = "memory-embedding-backfill-job";

// Never fails as a whole: each problem becomes one text of `errors`.
[[nodiscard]] Task<SyncReport> embed_stale(std::filesystem::path vault_root, std::optional<Embedder> embedder);

}  // namespace tavrin::memory::infra::bridge
