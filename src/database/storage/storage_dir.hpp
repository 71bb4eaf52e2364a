// Confined storage folders: folder and file operations that work one name at a time relative to an
// open folder handle, never through a path string, so that a name from outside cannot climb out of
// its folder or be redirected through a symbolic link. A child folder keeps its whole chain of
// ancestor handles open up to the storage root. Files are replaced atomically through a temporary file
// in the same folder.
//
//   TAVRIN_ASSIGN_OR_RETURN(StorageDir root, open_storage_root(profile_dir));
//   TAVRIN_ASSIGN_OR_RETURN(StorageDir chat, root.open_child_dir(chat_id, /*create=*/true));
//   TAVRIN_RETURN_IF_ERROR(chat.write_file_atomic("report.md", bytes));
//
// Errors: the name rules of check_portable_relative_path, then "expected one path component" and
// "filename too long", "storage path is a reparse point" (a link where a name was opened), "not a
// directory", "not a regular file" (all code "invalid_input"); system failures with "errno:<n>".
// Synchronous: run on a blocking worker.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::database::storage {

// Temporary files of write_file_atomic are named this prefix and a random UUID; walkers of a storage
// folder skip such names.
inline constexpr std::string_view kStorageTempPrefix = ".tavrin-write-";

inline constexpr std::string_view kExpectedOneComponent = "expected one path component";
inline constexpr std::string_view kFilenameTooLong = "filename too long";
inline constexpr std::string_view kReparsePoint = "storage path is a reparse point";
inline constexpr std::string_view kNotADirectory = "not a directory";

// An open folder below (or at) a storage root. Copies share the handle; the folder and every ancestor
// up to the root stay open as long as any copy of it or of a descendant lives. Safe to use from
// several threads.
class StorageDir {
 public:
  // The existing child folder `name`; with `create`, made (owner-only) when missing.
  [[nodiscard]] Result<StorageDir> open_child_dir(std::string_view name, bool create) const;
  // The child file `name`, open for reading; it must be a regular file.
  [[nodiscard]] Result<platform::UniqueFd> open_child_file(std::string_view name) const;
  // Replaces (or creates) the child file `name` with `bytes`: readers see the old content or the new,
  // never a part. On failure the old file stays and the temporary file is removed.
  [[nodiscard]] Status write_file_atomic(std::string_view name, ByteView bytes) const;
  [[nodiscard]] Status write_file_atomic(std::string_view name, std::string_view text) const {
    return write_file_atomic(name, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // The folder's own handle (an O_PATH descriptor), for *at() calls of the caller.
  int fd() const noexcept;

 private:
  struct Node;
  friend Result<StorageDir> open_storage_root(const std::filesystem::path& path);
  explicit StorageDir(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// Opens an existing folder as a storage root. Links in `path` are resolved here, once; below the
// root nothing is followed.
[[nodiscard]] Result<StorageDir> open_storage_root(const std::filesystem::path& path);

}  // namespace tavrin::database::storage
