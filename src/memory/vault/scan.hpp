// Reading the pages of a vault: the walk over its page files, the start-up scan that indexes every
// page (writing a file back in standard form only when that loses nothing and changes it) and clears
// what page writes cut short left behind, the read of one page, and the interface's `memory_read_page`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/infra/folders.hpp"
#include "memory/vault/page.hpp"
#include "memory/vault/write.hpp"

namespace tavrin::memory::vault {

// Every "*.md" file below the root, depth first in listing order, leaving out names beginning with
// ".", the root's raw, skills and attachments, and symbolic links. "read_dir <folder>" on failure.
[[nodiscard]] Result<std::vector<std::filesystem::path>> collect_page_files(const std::filesystem::path& root);

// The slug of a page file's path relative to the root: without ".md", "/" between components; a backslash
// in a name stays in the slug.
std::string page_slug(const std::filesystem::path& relative);

// The temporary files of page writes cut short (is_page_temporary_name) in the folders the walk enters,
// regular files only, removed; answers how many were. Runs before the program writes any page.
std::size_t remove_page_temporaries(const std::filesystem::path& root);

// Removes the temporaries page writes cut short left, then indexes every page file; answers the number
// of pages indexed. A page that cannot be read (not UTF-8, too large, behind a link) or whose slug the
// path rules refuse is skipped with a "memory::scan_vault skipped <path>: <error>" line; a failure of
// the index ends the scan with that error.
// A page file the index holds as it is (its row renders to the file's bytes, with the file's time) is
// counted without being parsed or written again. Once the vault's stop is requested the scan ends with
// an error of code "stopped"; the index's writes for the batch at hand are rolled back.
[[nodiscard]] Task<Result<std::size_t>> scan_vault(const VaultHandle& vault);

// The new or changed page files a scan left to later, in walk order.
struct ScanLeftovers {
  std::vector<std::filesystem::path> large;        // each larger than the plan's `defer_above`
  std::vector<std::filesystem::path> past_budget;  // met once the plan's budget was spent
};

// What a scan may leave to later. With `deferred`, a new or changed page file larger than `defer_above`
// bytes is not indexed but named there (and not counted); so is every new or changed page file met once
// the pages indexed so far hold `budget_bytes` or number `budget_pages`, or the next would pass them.
// With `deferred`, a page file the index holds with another time, or not at all, is told new or changed
// by that alone, and one left to later is never read. `deferred` is emptied as the scan begins.
struct ScanPlan {
  std::size_t defer_above = 0;
  std::size_t budget_bytes = SIZE_MAX;
  std::size_t budget_pages = SIZE_MAX;
  std::shared_ptr<ScanLeftovers> deferred;
};
[[nodiscard]] Task<Result<std::size_t>> scan_vault(const VaultHandle& vault, ScanPlan plan);

// The page of `slug`; none when its file does not exist; other failures "read <path>: ...".
[[nodiscard]] Task<Result<std::optional<VaultPage>>> get_vault_page(VaultHandle vault, std::string slug);

// {slug, title, kind, frontmatter, body, mtime} of a page of vault folder `vault`, or the failure text
// ("invalid vault name: ...", "vault not found: ...", the path check's, "memory_page_not_found",
// "memory_page_permission_denied", "memory_page_unavailable").
// A read under way when `stop` is requested ends as "memory_page_unavailable".
[[nodiscard]] Task<Result<nlohmann::ordered_json>> memory_read_page(database::vault::Db db, std::string vault,
                                                                    std::string slug, std::stop_token stop = {});

}  // namespace tavrin::memory::vault
