// The page write: the one way a page reaches a vault. The page's standard text replaces its file (a
// temporary file beside it, renamed over it, so a reader or a crash sees the old text or the new), the
// write is marked as the program's own in the vault's record so the vault watcher ignores its echo, the page is indexed in
// one transaction and the interface hears of it. Other programs may write the same files at any moment:
// a rewrite of a file read replaces it only while it is still the one read, and the rows indexed are
// checked against the file once they are in.
//
//   TAVRIN_CO_RETURN_IF_ERROR(co_await put_vault_page(vault, parse_vault_page(slug, text)));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "memory/infra/folders.hpp"
#include "memory/vault/page.hpp"
#include "memory/vault/recent_writes.hpp"

namespace tavrin::memory::vault {

// Whole seconds of a file time as "2025-01-31T08:05:09+00:00"; none before 1970 or past year 9999.
std::optional<std::string> page_file_time(std::int64_t epoch_seconds);

// A page file larger than this is not read (one huge file must not stall the scan), nor written.
inline constexpr std::size_t kMaxPageFileBytes = std::size_t{8} << 20;

// Which file a page file was when it was read or written: the file itself (device, inode), its size,
// its modification time to the nanosecond and the SHA-256 (hex) of its bytes.
struct PageFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string sha256;
  friend bool operator==(const PageFileIdentity&, const PageFileIdentity&) = default;
};
// Its modification time as the index keeps it (page_file_time).
std::optional<std::string> page_file_mtime(const PageFileIdentity& file);

struct PageFileText {
  std::string text;
  std::optional<std::string> mtime;  // whole seconds, "+00:00"
  PageFileIdentity identity;
};
// The page file `relative` beneath `root`, opened without following links, at most kMaxPageFileBytes
// and valid UTF-8. A missing file fails with the code "errno:2".
[[nodiscard]] Result<PageFileText> read_page_file(const std::filesystem::path& root,
                                                  const std::filesystem::path& relative);
// Whether an error of read_page_file means the file is gone.
bool is_page_file_gone(const Error& error);

// Whether `name` is one of the temporary files a page write makes beside its page: "." + the page's
// file name (<page>.md, its <page> cut short where the whole would pass the file system's 255 bytes) +
// ".tmp-" + 16 lower-case hex digits. Only a write cut short leaves one behind.
bool is_page_temporary_name(std::string_view name);

// The code of write_page_file's refusal to replace a file that is no longer the one expected.
inline constexpr std::string_view kPageChangedCode = "page_changed";

// Writes `text` as the whole new content of `relative` beneath the vault root (temporary file, flush,
// rename), creating missing folders; links are never followed. With `expected`, the file is replaced
// only when the file it takes the place of is still that file with those bytes: the two swap places in
// one step and the file taken out is looked at after, so a save made at any moment before is put back,
// and the write fails with the code kPageChangedCode. A file the program may not write (read-only) is
// refused with the system's error, as a write in place would be. Answers what the file is now.
[[nodiscard]] Result<PageFileIdentity> write_page_file(const std::filesystem::path& root,
                                                       const std::filesystem::path& relative, std::string_view text,
                                                       const PageFileIdentity* expected = nullptr);

// A page file read and settled: the page to index and the file it was taken from.
struct SettledPage {
  VaultPage page;
  PageFileIdentity file;
};
// The page `read` holds, after writing the file back in standard form when that loses nothing, changes
// it, and the file does not hold the program's own last write (as `own_writes` knows it, which learns of
// the rewrite). The rewrite happens only while the file is still the one read; when it is not, the file
// is read again and the decision taken anew, and a file that keeps changing, or that the program may not
// write, is indexed as last read. A file gone meanwhile fails as read_page_file does; once `stop` is requested it fails "stopped" (code
// "stopped").
[[nodiscard]] Result<SettledPage> settle_page_file(RecentWrites& own_writes, const std::filesystem::path& root,
                                                   const std::filesystem::path& relative, const std::string& slug,
                                                   PageFileText read, const std::stop_token& stop = {});

// The page's file in standard form, then its index rows, then the "upsert" event to the vault's
// application. Errors: the path
// check's, "create dir <folder>", "write page <path>", "serialize frontmatter", "sqlite call: ...".
// Answers the page's row id, which a rewrite of the same slug keeps.
[[nodiscard]] Task<Result<std::int64_t>> put_vault_page(VaultHandle vault, VaultPage page);

// Past this many links, or this many bytes of text, a page's rows go in over several calls of the index
// (begin_page_rows), with at most this many links, or chunks of text, in each.
inline constexpr std::size_t kLinksPerIndexCall = 20'000;
inline constexpr std::size_t kTextPerIndexCall = std::size_t{1} << 20;
inline constexpr std::size_t kChunksPerIndexCall = 256;

// The index half of the write alone, for a page file that is kept as it is: its rows and the event.
[[nodiscard]] Task<Result<std::int64_t>> index_vault_page(VaultHandle vault, VaultPage page,
                                                         std::optional<std::string> file_mtime);

// Indexes `page`, taken from `file` at `relative` beneath the vault root, then looks at the file again:
// should it have changed meanwhile (another program saved it, another write of the same page ran), what
// it holds now is indexed too, so that the last rows written match the file. Errors are the index's.
[[nodiscard]] Task<Result<std::int64_t>> index_page_file(VaultHandle vault, std::filesystem::path relative,
                                                        VaultPage page, PageFileIdentity file);

// A page taken from its file at `relative` beneath the vault root.
struct PageFileToIndex {
  std::filesystem::path relative;
  VaultPage page;
  PageFileIdentity file;
};
// index_page_file for many pages: their rows in one transaction, in the order given (a link finds the
// pages before it), then for each page in turn the event and the look at its file. A page whose front
// matter cannot be serialised ends the work there, after the pages before it; a failed transaction
// indexes none of them. Errors are the index's.
[[nodiscard]] Task<Status> index_page_files(VaultHandle vault, std::vector<PageFileToIndex> pages);

}  // namespace tavrin::memory::vault
