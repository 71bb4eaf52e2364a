// The page write: the one way a page reaches a vault. The page's standard text replaces its file (a
// temporary file beside it, renamed over it, so a reader or a crash sees the old text or the new), the
// write is marked as the program's own so the vault watcher ignores its echo, the page is indexed in
// one transaction and the interface hears of it.
//
//   TAVRIN_CO_RETURN_IF_ERROR(co_await put_vault_page(vault, parse_vault_page(slug, text)));
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "memory/infra/folders.hpp"
#include "memory/vault/page.hpp"

namespace tavrin::memory::vault {

// The program's last write of a file: when, and the SHA-256 (hex) of the text written.
struct RecentWrite {
  std::chrono::steady_clock::time_point at;
  std::string sha256;
};

// Records the program's write of `path` (keyed by its canonical form, the path itself when that fails).
void mark_self_write(const std::filesystem::path& path, std::string_view text);
// The last recorded write of `path`, if any.
std::optional<RecentWrite> recent_self_write(const std::filesystem::path& path);
// Drops the records older than `before`.
void prune_recent_writes(std::chrono::steady_clock::time_point before);

// Whole seconds of a file time as "2025-01-31T08:05:09+00:00"; none before 1970 or past year 9999.
std::optional<std::string> page_file_time(std::int64_t epoch_seconds);

// Writes `text` as the whole new content of `relative` beneath the vault root (temporary file, flush,
// rename), creating missing folders; links are never followed. Answers the file's modification time.
[[nodiscard]] Result<std::optional<std::string>> write_page_file(const std::filesystem::path& root,
                                                                 const std::filesystem::path& relative,
                                                                 std::string_view text);

// The page's file in standard form, then its index rows, then the "upsert" event. Errors: the path
// check's, "create dir <folder>", "write page <path>", "serialize frontmatter", "sqlite call: ...".
// Answers the page's row id, which a rewrite of the same slug keeps.
[[nodiscard]] Task<Result<std::int64_t>> put_vault_page(VaultHandle vault, VaultPage page);

// The index half of the write alone, for a page file that is kept as it is: its rows and the event.
[[nodiscard]] Task<Result<std::int64_t>> index_vault_page(VaultHandle vault, VaultPage page,
                                                         std::optional<std::string> file_mtime);

}  // namespace tavrin::memory::vault
