// The memory view's page commands: saving a page the user edited into a vault, and choosing the page the
// view opens first. Failures are the one text the interface shows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/infra/folders.hpp"

namespace tavrin::memory {

// Writes the page of `payload` ({vault, slug, frontmatter, body}, checked by the command surface) into
// the vault folder and indexes it in the index of `runtime_vault`, whose record of own writes and
// application it shares. The vault folder must exist; missing page folders are made.
[[nodiscard]] Task<Status> memory_write_page(VaultHandle runtime_vault, nlohmann::json payload);

// The slug of the most recently written page of the vault (ties to the smallest path), else "index"
// when the vault has a root index.md, else none. Names beginning with ".", the root's raw, skills and
// attachments, and symbolic links are passed over. Blocking: it walks the whole vault.
[[nodiscard]] Result<std::optional<std::string>> pick_landing_page(const std::filesystem::path& vault_folder);

// pick_landing_page of vault `vault`, on the blocking pool.
[[nodiscard]] Task<Result<std::optional<std::string>>> memory_default_page(std::string vault);

}  // namespace tavrin::memory
