#include "core/files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

namespace tavrin {
namespace {
namespace files_impl {

namespace fs = std::filesystem;

// errno as a failed result. Takes its arguments by reference so that nothing runs between the failing
// call and the read of errno.
std::unexpected<Error> os_fail(std::string_view verb, const fs::path& path) {
  const int err = errno;
  return fail(errno_error(fmt::format("{} {}", verb, path.string()), err));
}
std::unexpected<Error> os_fail_code(int err, std::string_view verb, const fs::path& path) {
  return fail(errno_error(fmt::format("{} {}", verb, path.string()), err));
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // close(2) can report a deferred write error; callers that wrote must see it.
  Status close_checked(const fs::path& path) {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return os_fail("close", path);
    return {};
  }

 private:
  int fd_;
};

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool is_transient_rename_error(int err) { return err == EBUSY || err == EINTR || err == EAGAIN; }

Status rename_with_retries(const fs::path& from, const fs::path& to) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    int err = errno;
    if (!is_transient_rename_error(err) || attempt == kAttempts) {
      return fail(errno_error(fmt::format("rename {} to {}", from.string(), to.string()), err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 << attempt));
  }
}

Status write_all(int fd, ByteView bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("write", path);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status check_private_dir(const fs::path& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("{} is a symbolic link, not a private folder", path.string()));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} exists and is not a folder", path.string()));
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} is owned by user {}, not by this user", path.string(), st.st_uid));
  }
  // Group and others lose any access; the owner's own bits stay as the owner set them, so a folder made
  // read-only is not made writable again behind the user's back. A folder made here is 0700 from the start.
  const mode_t wanted = st.st_mode & 0700;
  if ((st.st_mode & 07777) != wanted && ::chmod(path.c_str(), wanted) != 0) {
    return os_fail(fmt::format("chmod {:04o}", static_cast<unsigned>(wanted)), path);
  }
  return {};
}

// mkdir -p where every folder made gets `mode` at creation (less the umask unless `exact`).
Status make_dirs_with_mode(const fs::path& path, mode_t mode, bool exact = false) {
  auto made_here = [&]() -> Status {
    // The umask may have taken the owner's own bits: a private folder of ours is the owner's in full.
    if (exact && ::chmod(path.c_str(), mode) != 0) return os_fail("chmod", path);
    return {};
  };
  if (::mkdir(path.c_str(), mode) == 0) return made_here();
  if (errno == EEXIST) return {};
  if (errno != ENOENT) return os_fail("create folder", path);
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return os_fail_code(ENOENT, "create folder", path);
  TAVRIN_RETURN_IF_ERROR(make_dirs_with_mode(parent, mode, exact));
  if (::mkdir(path.c_str(), mode) == 0) return made_here();
  if (errno != EEXIST) return os_fail("create folder", path);
  return {};
}

Status make_dirs_private(const fs::path& path) { return make_dirs_with_mode(path, 0700, true); }

fs::path without_trailing_slashes(const fs::path& path) {
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Opened without waiting: a FIFO or a device in a file's place must be refused, not read until some
// writer appears. The type is checked on the open descriptor, so nothing can be swapped in between.
// The descriptor is the caller's to close.
Result<int> open_regular_file(const fs::path& path, int extra_flags, struct stat& st) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags);
  if (raw < 0) {
    const int err = errno;
    if (err == ELOOP && (extra_flags & O_NOFOLLOW) != 0) {
      return fail(fmt::format("{} is not a regular file (a symbolic link is not followed)", path.string()),
                  "not_regular_file");
    }
    return os_fail_code(err, "open", path);
  }
  FdCloser fd(raw);
  if (::fstat(fd.get(), &st) != 0) return os_fail("stat", path);
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()), "not_regular_file");
  return fd.release();
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes, int extra_flags,
                                      bool own_only = false) {
  struct stat st {};
  TAVRIN_ASSIGN_OR_RETURN(int raw, open_regular_file(path, extra_flags, st));
  FdCloser fd(raw);
  // Judged on the opened file, so nothing can be swapped in between.
  if (own_only && st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} is owned by another account", path.string()), "not_own_file");
  }
  if (own_only && (st.st_mode & S_IWOTH) != 0) {
    return fail(fmt::format("{} is writable by every account", path.string()), "not_own_file");
  }
  auto too_large = [&] {
    return fail(fmt::format("{} is larger than the limit of {} bytes", path.string(), max_bytes), "file_too_large");
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("read", path);
    }
    if (n == 0) break;
    // Files in /proc report size 0 and files may grow while read: the cap holds on what is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace files_impl
}  // namespace

using namespace files_impl;

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  return read_regular_file(path, max_bytes, 0);
}

Result<std::string> read_own_file(const fs::path& path, std::size_t max_bytes) {
  return read_regular_file(path, max_bytes, 0, true);
}

Result<std::string> read_state_file(const fs::path& path, std::size_t max_bytes) {
  return read_regular_file(path, max_bytes, O_NOFOLLOW);
}

Result<std::string> read_state_file_tail(const fs::path& path, std::size_t max_bytes) {
  struct stat st {};
  TAVRIN_ASSIGN_OR_RETURN(int raw, open_regular_file(path, O_NOFOLLOW, st));
  FdCloser fd(raw);
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  const auto start = size > max_bytes ? static_cast<off_t>(size - max_bytes) : off_t{0};
  std::string out;
  char buf[64 * 1024];
  for (off_t at = start; out.size() < max_bytes;) {
    ssize_t n = ::pread(fd.get(), buf, std::min(sizeof buf, max_bytes - out.size()), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

bool is_not_found(const Error& error) noexcept { return error.code() == fmt::format("errno:{}", ENOENT); }

std::string system_reason(const Error& error) {
  const std::string& code = error.code();
  if (code.starts_with("errno:")) {
    const int err = std::atoi(code.c_str() + 6);
    if (err > 0) return std::strerror(err);
  }
  return error.message();
}

bool path_is_within(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

Status atomic_write_file(const fs::path& path, std::string_view text, const AtomicWriteOptions& options) {
  return atomic_write_file(path, byte_view(text), options);
}

Status atomic_write_file(const fs::path& path, ByteView bytes, const AtomicWriteOptions& options) {
  if (!path.has_filename()) return fail(fmt::format("write {}: not a file name", path.string()));
  const fs::path folder = folder_of(path);

  // The temporary file sits in the same folder so the final rename never crosses file systems.
  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
    TAVRIN_ASSIGN_OR_RETURN(Bytes suffix, random_bytes(6));
    temp = folder / fmt::format(".{}.tmp-{}", path.filename().string(), hex_encode(suffix));
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode & 07777);
    if (raw < 0 && errno != EEXIST) return os_fail("create", temp);
  }
  if (raw < 0) return os_fail_code(EEXIST, "create temporary file in", folder);

  FdCloser fd(raw);
  auto written = [&]() -> Status {
    // open() applied the umask; the caller asked for exact bits.
    if (::fchmod(fd.get(), options.mode & 07777) != 0) return os_fail("chmod", temp);
    TAVRIN_RETURN_IF_ERROR(write_all(fd.get(), bytes, temp));
    if (options.durable) TAVRIN_RETURN_IF_ERROR(fsync_file(fd.get()), fmt::format("flush {}", temp.string()));
    TAVRIN_RETURN_IF_ERROR(fd.close_checked(temp));
    if (options.durable) return durable_rename(temp, path);
    return rename_with_retries(temp, path);
  }();
  if (!written) {
    ::unlink(temp.c_str());
    written.error().add_context(fmt::format("write {}", path.string()));
  }
  return written;
}

Status ensure_private_dir(const fs::path& given) {
  if (given.empty()) return fail("private folder: empty path");
  const fs::path path = without_trailing_slashes(given);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return check_private_dir(path, st);
  if (errno != ENOENT) return os_fail("stat", path);
  TAVRIN_RETURN_IF_ERROR(make_dirs_private(path));
  // Whoever made it (we, or a racing process), it must pass the same checks.
  if (::lstat(path.c_str(), &st) != 0) return os_fail("stat", path);
  return check_private_dir(path, st);
}

Result<fs::path> ensure_private_dir_through_link(const fs::path& given) {
  if (given.empty()) return fail("private folder: empty path");
  const fs::path path = without_trailing_slashes(given);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    TAVRIN_RETURN_IF_ERROR(ensure_private_dir(path));
    return path;
  }
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  if (ec) return fail(fmt::format("{} is a symbolic link to a folder that cannot be reached: {}", path.string(), ec.message()));
  TAVRIN_RETURN_IF_ERROR(ensure_private_dir(target));
  return target;
}

Status ensure_shared_dir(const fs::path& given) {
  if (given.empty()) return fail("folder: empty path");
  return make_dirs_with_mode(without_trailing_slashes(given), 0755);
}

Status fsync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(errno_error("fsync", errno));
  }
  return {};
}

Status fsync_directory(const fs::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return os_fail("open folder", path);
  FdCloser fd(raw);
  while (::fsync(fd.get()) != 0) {
    // Some file systems cannot flush a folder and say so with EINVAL; there is nothing more to do there.
    if (errno == EINVAL) break;
    if (errno != EINTR) return os_fail("fsync folder", path);
  }
  return {};
}

Status durable_rename(const fs::path& from, const fs::path& to) {
  TAVRIN_RETURN_IF_ERROR(rename_with_retries(from, to));
  // The file is in place once the rename is done: a flush that fails now must not report it as not
  // written, or a caller retries work that is done (a migration already encrypted, a marker already set).
  constexpr std::string_view why = "the rename is done; the flush only makes it outlast a power cut";
  const fs::path to_folder = folder_of(to);
  ignore_error(fsync_directory(to_folder), why);
  const fs::path from_folder = folder_of(from);
  if (from_folder != to_folder) ignore_error(fsync_directory(from_folder), why);
  return {};
}

namespace {

bool flag_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

std::unexpected<Error> rename_failure(int err, const NoReplaceRename& move) {
  return fail(errno_error(fmt::format("rename {} to {}", move.from.string(), move.to.string()), err));
}

// The portable form of a no-replace rename, for file systems without the flag.
Status rename_without_flag(const NoReplaceRename& move) {
  struct stat st {};
  if (::fstatat(move.from_dir, move.from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return rename_failure(errno, move);
  if (!S_ISDIR(st.st_mode)) {
    // link(2) refuses a taken name (EEXIST) in the same step that makes the new one, as the flag would.
    if (::linkat(move.from_dir, move.from.c_str(), move.to_dir, move.to.c_str(), 0) == 0) {
      if (::unlinkat(move.from_dir, move.from.c_str(), 0) == 0) return {};
      const int err = errno;
      // Both names now lead to the file; taking the new one back leaves things as they were.
      (void)::unlinkat(move.to_dir, move.to.c_str(), 0);  // the unlink's own failure is the one reported
      return rename_failure(err, move);
    }
    // EPERM is how link(2) says a file system has no hard links at all; go on as for a folder then.
    if (!flag_unsupported(errno) && errno != EPERM) return rename_failure(errno, move);
  }
  // A folder cannot be hard-linked, and rename(2) would replace an empty folder at the name: checking that
  // the name is free just before the rename is the best this platform gives. What the check cannot see, a
  // folder made in between, is at worst an empty one (rename(2) refuses a folder that holds anything and
  // anything that is not a folder).
  if (::fstatat(move.to_dir, move.to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return rename_failure(EEXIST, move);
  if (errno != ENOENT) return rename_failure(errno, move);
  if (::renameat(move.from_dir, move.from.c_str(), move.to_dir, move.to.c_str()) != 0) return rename_failure(errno, move);
  return {};
}

}  // namespace

Status rename_without_replacing(const NoReplaceRename& move) {
  auto call = move.kernel_rename != nullptr ? move.kernel_rename : ::renameat2;
  if (call(move.from_dir, move.from.c_str(), move.to_dir, move.to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (!flag_unsupported(err)) return rename_failure(err, move);
  return rename_without_flag(move);
}

int system_error_number(const Error& error) noexcept {
  const std::string& code = error.code();
  if (!code.starts_with("errno:")) return 0;
  return std::atoi(code.c_str() + 6);
}

Status merge_json_file_members(const std::filesystem::path& path, std::string_view members_json) {
  auto members = parse_json(members_json);
  if (!members) return fail("merge " + path.string() + ": " + members.error().what());
  if (!members->is_object()) return fail("merge " + path.string() + ": not an object");
  const std::string lock_path = path.string() + ".lock";
  Result<int> opened = open_regular_file_for_writing(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!opened) return fail(std::move(opened).error());
  const int lock_fd = *opened;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  while (::fcntl(lock_fd, F_OFD_SETLKW, &whole) != 0 && errno == EINTR) {
  }
  nlohmann::json document = nlohmann::json::object();
  if (auto existing = read_state_file(path)) {
    if (auto parsed = parse_json(*existing); parsed && parsed->is_object()) document = std::move(*parsed);
  }
  for (const auto& member : members->items()) document[member.key()] = member.value();
  Status written = atomic_write_file(path, document.dump(), {.mode = 0600});
  ::close(lock_fd);
  return written;
}

Result<int> open_regular_file_for_writing(const fs::path& path, int flags, unsigned mode) {
  const bool truncate = (flags & O_TRUNC) != 0;
  const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    // A FIFO with no reader answers ENXIO to a write-only open that must not wait; a folder, EISDIR.
    if (errno == ENXIO || errno == EISDIR) return fail(fmt::format("{} is not a regular file", path.string()), "not_regular_file");
    return files_impl::os_fail("open", path);
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    auto failed = files_impl::os_fail("stat", path);
    ::close(fd);
    return failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("{} is not a regular file", path.string()), "not_regular_file");
  }
  if ((truncate && ::ftruncate(fd, 0) != 0) || (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
    auto failed = files_impl::os_fail(truncate ? "truncate" : "open", path);
    ::close(fd);
    return failed;
  }
  return fd;
}

std::expected<void, FolderReplaceFailure> replace_in_folder(int dir, std::string_view name, ByteView bytes,
                                                           const FolderReplaceOptions& options) {
  using Step = FolderReplaceFailure::Step;
  const std::string target(name);
  FolderReplaceFailure failure;
  int fd = -1;
  for (int attempt = 0; attempt < options.attempts && fd < 0; ++attempt) {
    Result<std::string> temporary = options.temporary_name();
    if (!temporary) {
      failure.step = Step::name;
      failure.cause = std::move(temporary).error();
      return std::unexpected(std::move(failure));
    }
    failure.temporary = std::move(*temporary);
    fd = ::openat(dir, failure.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      failure.error = errno;
      return std::unexpected(std::move(failure));
    }
  }
  if (fd < 0) {
    failure.error = EEXIST;
    return std::unexpected(std::move(failure));
  }
  const auto failed = [&](Step step, int err, Error cause = Error("")) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, failure.temporary.c_str(), 0);
    failure.step = step;
    failure.error = err;
    failure.cause = std::move(cause);
    return std::unexpected(std::move(failure));
  };
  if (options.protect) {
    if (Status own = options.protect(fd); !own) return failed(Step::protect, 0, std::move(own).error());
  } else if (::fchmod(fd, 0600) != 0) {  // the umask may have taken bits away; either way the owner's alone
    return failed(Step::protect, errno);
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(Step::write, n < 0 ? errno : EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  while (::fsync(fd) != 0) {
    const int err = errno;
    if (err != EINTR) return failed(Step::sync, err, errno_error("fsync", err));
  }
  const int closing = ::close(fd);
  const int close_errno = errno;
  fd = -1;
  // After EINTR the descriptor is closed all the same on Linux, and the data was flushed before it.
  if (closing != 0 && close_errno != EINTR) return failed(Step::close, close_errno);
  if (::renameat(dir, failure.temporary.c_str(), dir, target.c_str()) != 0) return failed(Step::rename, errno);
  // Flushed through a descriptor of its own: `dir` may be an O_PATH one, which fsync refuses.
  const int folder = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ignore_error(fsync_file(folder), "the file is in place; the flush only makes the rename outlast a power cut");
    ::close(folder);
  }
  return {};
}

}  // namespace tavrin
