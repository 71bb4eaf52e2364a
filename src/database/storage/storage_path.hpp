// The storage path policy: the rules every place that turns a name from outside into a file on disk
// shares. A relative storage path must look the same on every supported file system, name no device
// and never climb out of its folder; a resolved path must stay inside its storage root after all links
// are followed; and a file is opened for reading only when both the requested path and the final path
// of what was opened pass the read policy. Reads are bounded by a caller-given limit.
//
//   TAVRIN_ASSIGN_OR_RETURN(auto fd, open_file_for_read(path));
//   TAVRIN_ASSIGN_OR_RETURN(auto bytes, read_file_with_limit(fd.get(), 25 * 1024 * 1024));
//
// Every refusal is an error with a kind in its code: "invalid_input" (path rules), "invalid_data"
// ("file too large") and "permission_denied" (read policy). Errors of the operating system pass through
// with their own "errno:<n>" code. All operations are synchronous; run them on a blocking worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::database::storage {

inline constexpr std::string_view kEmptyComponent = "path must contain nonempty relative components";
inline constexpr std::string_view kNonportableFilename = "path contains a nonportable filename";
inline constexpr std::string_view kReservedDeviceName = "path contains a reserved device name";
inline constexpr std::string_view kNoStorageAncestor = "path has no existing storage ancestor";
inline constexpr std::string_view kEscapesStorageRoot = "path escapes its storage root";
inline constexpr std::string_view kDanglingSymlink = "path contains a dangling symlink";
inline constexpr std::string_view kFileTooLarge = "file too large";

inline constexpr std::string_view kAbsolutePathRequired =
    "file reads require an absolute drive-letter path; UNC and device paths are not allowed";
inline constexpr std::string_view kUnsupportedFileName = "file path contains an unsupported filename or device alias";
inline constexpr std::string_view kNotARegularFile = "not a regular file";
inline constexpr std::string_view kNoFinalPathMapping = "resolved file volume has no supported drive-letter mapping";

// An operating-system failure as storage errors carry it: "<what>: <system message> (os error <n>)",
// code "errno:<n>".
[[nodiscard]] Error storage_os_error(std::string_view what, int errnum);

// Checks every '/'-separated component of `relative`, first failure wins (code "invalid_input"):
// kEmptyComponent (empty, "." or ".."), kNonportableFilename (a trailing space or '.', a control
// character, or one of "*:<>?\|), kReservedDeviceName (CON, PRN, AUX, NUL, COM1-9, LPT1-9 and their
// superscript forms, CONIN$, CONOUT$, with or without an extension). No length limit.
[[nodiscard]] Status check_portable_relative_path(std::string_view relative);

// The canonical form of `root` joined with `relative`, once `relative` passes the portable rule and
// the nearest existing ancestor of the result, with all links followed, lies inside the canonical
// root. Creates nothing. A missing root fails with the system's not-found error.
[[nodiscard]] Result<std::filesystem::path> resolve_storage_path(const std::filesystem::path& root,
                                                                 std::string_view relative);

struct ExtensionKind {
  std::string_view extension;
  std::string_view kind;
};

// The 65 readable extensions (lower case, no dot) with the kind of content each is read as, in the
// interface's order; the read policy admits exactly these extensions.
std::span<const ExtensionKind> readable_extension_kinds();

// File names the read policy treats as credentials, compared after ASCII lower-casing: whole names,
// beginnings and endings. The web interface gets the same lists.
std::span<const std::string_view> sensitive_exact_names();
std::span<const std::string_view> sensitive_name_prefixes();
std::span<const std::string_view> sensitive_name_suffixes();

// Yes when a component of `path` is a credentials folder (.ssh, .aws, .kube, .gnupg, .azure, .docker,
// keychains, in any ASCII case) or the final name is a credentials file name.
[[nodiscard]] bool is_sensitive_path(const std::filesystem::path& path);

// The refusal text when `path` may not be read ("path must be absolute", "extension not allowed (.<ext>)",
// "file is not readable"); nullopt when it may.
[[nodiscard]] std::optional<std::string> check_file_read_policy(const std::filesystem::path& path);

// Opens `path` for reading: only an absolute path whose names are UTF-8 text, outside the kernel's
// device and process trees (/dev, /proc, /sys), ending at a regular file. Any other Linux name is
// admitted, also one the portable rule refuses ("Meeting 10:30.txt", "CON.txt"). Links are followed;
// where they lead must keep the same rules. Refusals: kAbsolutePathRequired and kUnsupportedFileName
// ("permission_denied"), kNotARegularFile ("invalid_input") for a folder, device, FIFO or socket.
[[nodiscard]] Result<platform::UniqueFd> open_regular_file(const std::filesystem::path& path);

// The absolute path the open file lies at, as the kernel reports it. A file removed while open or one
// outside the file tree (a pipe, a socket) fails with kNoFinalPathMapping (code "unsupported").
[[nodiscard]] Result<std::filesystem::path> resolve_final_path(int fd);

// The checked read of a user's file: the read policy on `path`, the path resolved through any links
// (its folders' and its own) and the policy on the resolved path, the open of that path, then the read
// policy again on the final path of the opened file. Policy refusals are "permission_denied" errors carrying
// the refusal text.
[[nodiscard]] Result<platform::UniqueFd> open_file_for_read(const std::filesystem::path& path);

// Everything from the current position to the end, refused with kFileTooLarge ("invalid_data") when
// the file is larger than `limit` bytes, by its size before reading or because it grew while read.
// Never holds more than limit + 1 bytes.
[[nodiscard]] Result<Bytes> read_file_with_limit(int fd, std::uint64_t limit);

}  // namespace tavrin::database::storage
