// Exclusive whole-file locks that belong to one open file description, like a Windows handle's lock:
// closing some other descriptor of the same file never drops them (classic fcntl locks would).
//
//   TAVRIN_ASSIGN_OR_RETURN(auto lock, FileLock::try_acquire(path, LockOpen::create));
//   if (!lock) return fail("Another Tavrin process owns personal cloud access");
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::platform {

enum class LockOpen {
  existing,  // the file must exist; opened for reading and writing (an exclusive lock needs write access)
  create,    // created owner-only (0600) when missing; opened for reading and writing
  read_only, // the file must exist; opened for reading only (enough for a shared lock, or to see one held)
};

// Opens the lock file at `path` without following a symbolic link in its place and without waiting on
// a FIFO there; anything but a regular file is refused (code "not_regular_file"). A missing file with
// `existing` or `read_only` fails with code "errno:2".
[[nodiscard]] Result<UniqueFd> open_lock_file(const std::filesystem::path& path, LockOpen open);

// Locks the whole file open at `fd` exclusively without waiting. True: now held through this open
// file description. False: another open file description holds a conflicting lock (the "lock
// violation" case, EAGAIN/EACCES). Other failures are errors.
[[nodiscard]] Result<bool> try_lock_exclusive(int fd);
// The same, waiting until the lock is free.
[[nodiscard]] Status lock_exclusive(int fd);
// Shared (read) forms of the two above: any number of shared holders, none while an exclusive one holds.
[[nodiscard]] Result<bool> try_lock_shared(int fd);
[[nodiscard]] Status lock_shared(int fd);
// Releases the lock held through `fd` (closing the last descriptor of the description does it too).
[[nodiscard]] Status unlock(int fd);

// Opens the folder at `path` (a symbolic link in its place is refused, code "not_directory") and waits for
// an exclusive flock on it, held until the answered descriptor closes. Like the locks above it belongs to
// that open file description: another open of the folder waits, in this process or another.
[[nodiscard]] Result<UniqueFd> lock_folder(const std::filesystem::path& path);

// An open file with an exclusive lock on it; the lock goes when the object does.
class FileLock {
 public:
  // Opens `path` and locks it without waiting; nullopt when another holder has it.
  [[nodiscard]] static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path,
                                                                  LockOpen open = LockOpen::create);
  // Opens `path` and waits for the lock.
  [[nodiscard]] static Result<FileLock> acquire(const std::filesystem::path& path, LockOpen open = LockOpen::create);

  int fd() const noexcept { return fd_.get(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tavrin::platform
