#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tavrin::platform {
namespace file_lock_detail {

struct flock whole_file(short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, however long it grows
  fl.l_pid = 0;  // required to be 0 for open-file-description locks
  return fl;
}

Result<bool> try_lock(int fd, short type) {
  struct flock fl = whole_file(type);
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  return fail(errno_error("lock file", errno));
}

Status lock_waiting(int fd, short type) {
  struct flock fl = whole_file(type);
  while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) return fail(errno_error("lock file", errno));
  }
  return {};
}

}  // namespace file_lock_detail

using namespace file_lock_detail;

Result<UniqueFd> open_lock_file(const std::filesystem::path& path, LockOpen open) {
  int flags = open == LockOpen::create ? (O_RDWR | O_CREAT) : open == LockOpen::read_only ? O_RDONLY : O_RDWR;
  // O_NONBLOCK so a FIFO put here opens at once and is refused below, instead of waiting for a writer.
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP) {
      return fail(fmt::format("{} is not a regular file (a symbolic link is not followed)", path.string()),
                  "not_regular_file");
    }
    return fail(errno_error(path.string(), err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error(path.string(), errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()), "not_regular_file");
  return fd;
}

Result<UniqueFd> lock_folder(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOTDIR || err == ELOOP) return fail(fmt::format("{} is not a folder", path.string()), "not_directory");
    return fail(errno_error(path.string(), err));
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(errno_error("lock folder " + path.string(), errno));
  }
  return fd;
}

Result<bool> try_lock_exclusive(int fd) { return try_lock(fd, F_WRLCK); }
Status lock_exclusive(int fd) { return lock_waiting(fd, F_WRLCK); }
Result<bool> try_lock_shared(int fd) { return try_lock(fd, F_RDLCK); }
Status lock_shared(int fd) { return lock_waiting(fd, F_RDLCK); }

Status unlock(int fd) {
  struct flock fl = whole_file(F_UNLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return fail(errno_error("unlock file", errno));
  return {};
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path, LockOpen open) {
  TAVRIN_ASSIGN_OR_RETURN(UniqueFd fd, open_lock_file(path, open));
  TAVRIN_ASSIGN_OR_RETURN(bool locked, try_lock_exclusive(fd.get()), path.string());
  if (!locked) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, LockOpen open) {
  TAVRIN_ASSIGN_OR_RETURN(UniqueFd fd, open_lock_file(path, open));
  TAVRIN_RETURN_IF_ERROR(lock_exclusive(fd.get()), path.string());
  return FileLock(std::move(fd));
}

}  // namespace tavrin::platform
