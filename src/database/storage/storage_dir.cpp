#include "database/storage/storage_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "core/ids.hpp"
#include "database/storage/private_storage.hpp"
#include "database/storage/storage_path.hpp"
#include "platform/owner_only.hpp"

namespace tavrin::database::storage {

struct StorageDir::Node {
  platform::UniqueFd fd;
  // Holds the ancestors open for as long as this folder is in use.
  std::shared_ptr<const Node> parent;
};

namespace {

namespace fs = std::filesystem;

// The name's length as the Windows file system counts it, in UTF-16 code units: four-byte UTF-8
// sequences are surrogate pairs, every other sequence one unit.
std::size_t utf16_length(std::string_view name) {
  std::size_t units = 0;
  for (unsigned char byte : name) {
    if ((byte & 0xC0) == 0x80) continue;
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

Status check_single_name(std::string_view name) {
  TAVRIN_RETURN_IF_ERROR(check_portable_relative_path(name));
  if (name.find('/') != std::string_view::npos) return fail(std::string(kExpectedOneComponent), "invalid_input");
  if (utf16_length(name) > 32767) return fail(std::string(kFilenameTooLong), "invalid_input");
  return {};
}

// Opens `name` inside `dir` without following a link at it; a link is refused.
Result<platform::UniqueFd> open_at(int dir, std::string_view name, int flags, mode_t mode = 0600) {
  TAVRIN_RETURN_IF_ERROR(check_single_name(name));
  auto opened = platform::open_beneath(dir, fs::path(std::string(name)), flags, mode);
  if (opened) return opened;
  if (opened.error().code() == "refused_path_type") return fail(std::string(kReparsePoint), "invalid_input");
  // A system failure reads as every other one of this store: the name, the system's message and its code.
  const std::string& code = opened.error().code();
  int errnum = 0;
  if (code.starts_with("errno:") &&
      std::from_chars(code.data() + 6, code.data() + code.size(), errnum).ec == std::errc()) {
    return fail(storage_os_error(name, errnum));
  }
  return opened;
}

Status check_storage_dir(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(storage_os_error("read folder attributes", errno));
  if (S_ISLNK(st.st_mode)) return fail(std::string(kReparsePoint), "invalid_input");
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kNotADirectory), "invalid_input");
  return {};
}

// Folder handles need no read access: O_PATH descriptors serve every *at() call made here.
constexpr int kFolderFlags = O_PATH | O_NOFOLLOW;

}  // namespace

int StorageDir::fd() const noexcept { return node_->fd.get(); }

Result<StorageDir> open_storage_root(const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(storage_os_error(path.string(), ec.value()));
  platform::UniqueFd fd(::open(canonical.c_str(), kFolderFlags | O_CLOEXEC));
  if (!fd) return fail(storage_os_error(canonical.string(), errno));
  TAVRIN_RETURN_IF_ERROR(check_storage_dir(fd.get()));
  return StorageDir(std::make_shared<const StorageDir::Node>(StorageDir::Node{std::move(fd), nullptr}));
}

Result<StorageDir> StorageDir::open_child_dir(std::string_view name, bool create) const {
  TAVRIN_RETURN_IF_ERROR(check_single_name(name));
  if (create) {
    // An existing entry of any kind (a link too) is left for the open below to judge.
    if (::mkdirat(fd(), std::string(name).c_str(), 0700) != 0 && errno != EEXIST)
      return fail(storage_os_error(std::string(name), errno));
  }
  TAVRIN_ASSIGN_OR_RETURN(platform::UniqueFd child, open_at(fd(), name, kFolderFlags));
  TAVRIN_RETURN_IF_ERROR(check_storage_dir(child.get()));
  return StorageDir(std::make_shared<const Node>(Node{std::move(child), node_}));
}

Result<platform::UniqueFd> StorageDir::open_child_file(std::string_view name) const {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused just below.
  TAVRIN_ASSIGN_OR_RETURN(platform::UniqueFd file, open_at(fd(), name, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return fail(storage_os_error(std::string(name), errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotARegularFile), "invalid_input");
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Status StorageDir::write_file_atomic(std::string_view name, ByteView bytes) const {
  TAVRIN_RETURN_IF_ERROR(check_single_name(name));
  const std::string temporary = std::string(kStorageTempPrefix) + new_uuid_v4();
  auto file = open_at(fd(), temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0600);
  if (!file) return fail(std::move(file).error());

  Status written = private_storage_detail::write_all(file->get(), bytes);
  // Flushed before the rename, so a crash right after it cannot leave an empty or partial file under
  // the final name.
  if (written && ::fsync(file->get()) != 0) written = fail(storage_os_error("flush temporary file", errno));
  if (written && ::renameat(fd(), temporary.c_str(), fd(), std::string(name).c_str()) != 0)
    written = fail(storage_os_error(std::string(name), errno));
  file->reset();
  if (!written) ::unlinkat(fd(), temporary.c_str(), 0);  // best effort: the first error is what counts
  return written;
}

}  // namespace tavrin::database::storage
