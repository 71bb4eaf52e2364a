// Owner-only private storage: files holding keys, credentials or captured data are written so only
// the current user can open them (folder 0700, file 0600) and appear under their final name only
// when complete (temporary file beside the target, flushed, one rename).
//
// write_private_file only works inside the app data root: it makes the target's folder owner-only,
// and doing that to an arbitrary folder the caller names (a home folder, /tmp) would be harmful.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::database::storage {

// Makes `path` owner-only for the user `sid` (platform::current_user_sid(); on this platform only the
// current user can be given a file) without following a
// link. A link, or a file where a folder was expected (or the reverse), is refused with
// "Refusing a reparse point or unexpected private path type" and nothing changes.
[[nodiscard]] Status apply_private_acl(const std::filesystem::path& path, bool folder_expected,
                                       std::string_view sid);

// Writes `bytes` to `target` through a temporary file in the same folder, flushed to disk and
// renamed over the target. The folder (created 0700 when missing) must lie in the app data root
// (`data_root` when given: another home's), is walked without following links and is made
// owner-only; the file is 0600. On failure the target keeps its old content and no temporary file
// is left behind.
[[nodiscard]] Status write_private_file(const std::filesystem::path& target, ByteView bytes,
                                        const std::filesystem::path& data_root = {});
[[nodiscard]] inline Status write_private_file(const std::filesystem::path& target, std::string_view text) {
  return write_private_file(target, byte_view(text));
}

// The same for a file of the profile folder's own (~/.tavrin, or a folder an override names): the target's
// folder and its missing ancestors are created 0700 and opened without following a link; an existing folder is made
// owner-only only when `protect_existing_folder` says so (an override may name a shared folder). The file is
// written 0600 beside the target, flushed and renamed over it.
[[nodiscard]] Status write_private_profile_file(const std::filesystem::path& target, ByteView bytes,
                                                bool protect_existing_folder);

// One rename of `temporary` over `target`, then the folder flushed so the rename survives a crash.
// Never retried. Failure: "Failed to atomically replace secret: " and the error.
[[nodiscard]] Status replace_file_atomically(const std::filesystem::path& temporary, const std::filesystem::path& target);

// Writes a captured-media file: the folder is created and made owner-only once per process, the
// file is created 0600 beside the target (exclusively, never through a link), flushed and renamed.
// New captures are not flushed (a crash may lose the newest); a file that replaces the only copy of an
// existing capture is flushed before it takes that copy's place.
enum class CaptureFlush { none, before_replace };
[[nodiscard]] Status create_private_capture_file(const std::filesystem::path& target, ByteView bytes,
                                                 CaptureFlush flush = CaptureFlush::none);

// The text every private-storage refusal of a folder shows, with `details` at its end.
std::string private_storage_message(const std::filesystem::path& folder, std::string_view details);

// "<system message> (os error <n>)".
std::string os_error_text(int errnum);

namespace private_storage_detail {
// Writes all of `bytes` to `fd`, repeating interrupted writes; a write that takes no byte fails with
// "failed to write whole buffer".
[[nodiscard]] Status write_all(int fd, ByteView bytes);

// The temporary file, its write and flush, and the rename over `target`'s name in the open folder `dir`
// (`folder` names it in messages). Once the rename is done the write has succeeded, whatever the flush of
// the folder afterwards answers.
[[nodiscard]] Status replace_in_folder(const platform::UniqueFd& dir, const std::filesystem::path& folder,
                                       const std::filesystem::path& target, ByteView bytes);
}  // namespace private_storage_detail

}  // namespace tavrin::database::storage
