// Whole-file reads with a size cap, and crash-safe replacement of files: the new contents go to a
// temporary file beside the target, are flushed to disk and renamed over it, so a reader (or the
// next start after a power cut) sees the old contents or the new, never a mix.
// Folders that hold secrets are created owner-only (0700) from the first moment.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fcntl.h>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace tavrin {

inline constexpr std::size_t kDefaultMaxFileBytes = std::size_t{64} << 20;

inline constexpr std::size_t kMaxStateFileBytes = std::size_t{1} << 20;

// Opens `path` with open(2)'s `flags` and `mode` for writing, as a regular file only: a FIFO, device,
// socket or folder in its place is refused at once ("<path> is not a regular file", code
// "not_regular_file") without waiting on a reader or acting on the device; O_TRUNC truncates only once the
// file is known to be regular. Answers the descriptor (the caller closes it), blocking as usual.
[[nodiscard]] Result<int> open_regular_file_for_writing(const std::filesystem::path& path, int flags, unsigned mode);

// Refuses (code "file_too_large") a file longer than `max_bytes`, including one that grows while read,
// and (code "not_regular_file", "<path> is not a regular file") a folder, FIFO, socket or device,
// without waiting on it. A missing file fails with an error for which is_not_found() is true.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path,
                                            std::size_t max_bytes = kDefaultMaxFileBytes);

// As read_file, for a file that tells where to connect and with which key (code "not_own_file"): one
// another account owns, or one every account may write, is refused, since another user could have put it
// there to pass off their own endpoint as this user's.
[[nodiscard]] Result<std::string> read_own_file(const std::filesystem::path& path,
                                                std::size_t max_bytes = kDefaultMaxFileBytes);

// The reader of every file the program keeps for itself (settings, markers, receipts, keys): as
// read_file, and a symbolic link in the file's place is refused rather than followed, so another
// file cannot be passed off as the program's own. Links in the folders above it are followed.
[[nodiscard]] Result<std::string> read_state_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = kMaxStateFileBytes);

// At most the last `max_bytes` of a file the program keeps for itself (a log it appends to), opened as
// read_state_file opens; a file that grows while read yields no more than `max_bytes`.
[[nodiscard]] Result<std::string> read_state_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

bool is_not_found(const Error& error) noexcept;

// The system's own words for a failed file step ("Is a directory"), for a caller that names the step and
// the path itself; an error that did not come from the system keeps its whole text.
std::string system_reason(const Error& error);

// Whether `path` is `folder` or lies below it, compared component by component (so "/data-x" is not inside
// "/data"); neither is resolved here.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

struct AtomicWriteOptions {
  // Exact permission bits of the new file, whatever the process umask.
  unsigned mode = 0600;
  // Flush the file and its folder to disk before returning; off only for data that may be lost in a crash.
  bool durable = true;
};

// Replaces (or creates) `path`. On failure the old file is untouched and no temporary file is left.
[[nodiscard]] Status atomic_write_file(const std::filesystem::path& path, ByteView bytes,
                                       const AtomicWriteOptions& options = {});
[[nodiscard]] Status atomic_write_file(const std::filesystem::path& path, std::string_view text,
                                       const AtomicWriteOptions& options = {});

// Sets the members of `members_json` (a JSON object's text) in the JSON object in `path` (made when
// missing; a file that is not an object starts over), the other members kept. Writers of the same file
// in any process take turns on an open-file-description lock of "<path>.lock".
[[nodiscard]] Status merge_json_file_members(const std::filesystem::path& path, std::string_view members_json);

// Creates `path` and any missing parents with mode 0700. An existing folder must be a real folder
// (not a symbolic link) owned by this user; wider permissions on it are narrowed to 0700.
[[nodiscard]] Status ensure_private_dir(const std::filesystem::path& path);
// The same for a folder the user may keep elsewhere through a link of its own (a dotfiles setup): when
// `path` itself is a symbolic link it is followed, and the folder it leads to must pass the same checks.
// Returns the folder to write in. Links below it are still refused by the callers' own checks.
[[nodiscard]] Result<std::filesystem::path> ensure_private_dir_through_link(const std::filesystem::path& path);

// Creates `path` and any missing parents with mode 0755 (the umask may narrow it, never widen it), for the
// desktop's shared folders (applications, icons, MIME): another user may read what is put there, but never
// write in a folder made here, whatever the process umask. Existing folders are left as they are.
[[nodiscard]] Status ensure_shared_dir(const std::filesystem::path& path);

// What replace_in_folder failed at. Each caller words the failure its own way.
struct FolderReplaceFailure {
  enum class Step { name, create, protect, write, sync, close, rename };
  Step step = Step::create;
  int error = 0;          // errno of the failed call; EEXIST at `create` when every name tried was taken
  Error cause;            // the name source's or the protect hook's own error (steps `name`, `protect`)
  std::string temporary;  // the temporary file's name in the folder
};

struct FolderReplaceOptions {
  // A fresh temporary name for each attempt; the file is made with O_EXCL and never through a link.
  std::function<Result<std::string>()> temporary_name;
  int attempts = 16;
  // Run on the new file before anything is written; empty: its mode is set to exactly 0600.
  std::function<Status(int fd)> protect;
};

// Writes `name` in the open folder `dir` whole or not at all: a temporary file beside it, written, flushed and
// closed, then renamed over `name` through the same descriptor, so a folder swapped for a link on the way
// cannot redirect it. A failure removes the temporary file. Once the rename is done the target counts as
// written: a failed flush of the folder afterwards is not reported, or a caller would retry (or report
// unsaved) what is already in place.
[[nodiscard]] std::expected<void, FolderReplaceFailure> replace_in_folder(int dir, std::string_view name, ByteView bytes,
                                                                          const FolderReplaceOptions& options);

// The building blocks of the above, for callers that manage their own descriptors.
[[nodiscard]] Status fsync_file(int fd);
[[nodiscard]] Status fsync_directory(const std::filesystem::path& path);
// rename(2), retried briefly on transient errors, then the destination folder (and the source folder
// when it differs) flushed so the rename survives a crash. Fails only when the rename does: a flush that
// fails after it leaves the file in place, and it is not reported as unwritten.
[[nodiscard]] Status durable_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// A rename that never replaces what stands at the target. `from` and `to` are taken relative to their folder
// descriptors, as renameat(2) takes them (AT_FDCWD: the working folder, or an absolute path).
struct NoReplaceRename {
  int from_dir = AT_FDCWD;
  std::filesystem::path from{};
  int to_dir = AT_FDCWD;
  std::filesystem::path to{};
  // The no-replace rename itself, renameat2(2) when empty. File systems that lack its flag (NFS, some FUSE
  // ones) answer EINVAL, ENOSYS or EOPNOTSUPP, which sends the move to the portable form below.
  int (*kernel_rename)(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) = nullptr;
};

// Moves `from` to `to` unless something (a link to nothing included) is at `to`: then it fails with code
// "errno:<EEXIST>" and nothing moves. Where the file system has no no-replace rename, a file (anything but a
// folder) is hard-linked at `to` and its old name removed, which refuses a taken name just as atomically;
// a folder is renamed after checking that `to` is free. Every failure carries its errno as the code
// "errno:<n>" (system_error_number reads it back, system_reason words it).
[[nodiscard]] Status rename_without_replacing(const NoReplaceRename& move);

// The errno a failed file step carries in its code, or 0 when it did not come from the system.
int system_error_number(const Error& error) noexcept;

}  // namespace tavrin
