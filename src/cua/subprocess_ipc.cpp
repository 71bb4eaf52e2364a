#include "cua/subprocess_ipc.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/files.hpp"
#include "cua/workflows.hpp"

namespace tavrin::cua {

namespace fs = std::filesystem;

std::optional<fs::path> ipc_lock_dir() { return session_control_dir(); }

Result<platform::UniqueFd> open_private_lock_file(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return fail("Lock has no directory");
  TAVRIN_RETURN_IF_ERROR(ensure_private_dir(parent));
  // A file that is already there gets the owner's rights before it is opened: one left read-only (or with
  // no rights at all) would otherwise refuse the open, and with it every later session of its mode.
  struct stat before {};
  if (::lstat(path.c_str(), &before) == 0) {
    if (!S_ISREG(before.st_mode) || before.st_uid != ::geteuid()) {
      return fail("Refusing a reparse point or unexpected private path type");
    }
    // Never through a link swapped in since the look; without /proc the change after the open narrows it.
    if ((before.st_mode & 07777) != 0600 && ::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno != EOPNOTSUPP) {
      return fail(errno_error(path.string(), errno));
    }
  } else if (errno != ENOENT) {
    return fail(errno_error(path.string(), errno));
  }
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd) return fail(errno_error(path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error(path.string(), errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("Refusing a reparse point or unexpected private path type");
  }
  // A file left by an earlier run with wider permissions is narrowed before anyone relies on it.
  if ((st.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return fail(errno_error(path.string(), errno));
  return fd;
}

Result<platform::FileLock> acquire_session_lock(WorkflowSessionKind kind) {
  auto dir = ipc_lock_dir();
  if (!dir) return fail("Session control directory is unavailable");
  const fs::path path = session_lock_path(*dir, kind);
  const std::string prefix = "Cannot establish secure session Stop controls: ";
  if (auto opened = open_private_lock_file(path); !opened) return fail(prefix + opened.error().what());
  auto taken = platform::FileLock::try_acquire(path, platform::LockOpen::existing);
  if (!taken) return fail(prefix + taken.error().what());
  if (!*taken) return fail(prefix + "another " + std::string(session_kind_name(kind)) + " session holds the lock");
  return std::move(**taken);
}

bool take_session_stop_request(WorkflowSessionKind kind) {
  auto dir = ipc_lock_dir();
  if (!dir) return true;
  const fs::path path = session_stop_path(*dir, kind);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  std::error_code ignored;
  fs::remove(path, ignored);
  return true;
}

void clear_session_stop_request(WorkflowSessionKind kind) {
  auto dir = ipc_lock_dir();
  if (!dir) return;
  std::error_code ignored;
  fs::remove(session_stop_path(*dir, kind), ignored);
}

Result<std::unique_ptr<ReplayStopSentinel>> ReplayStopSentinel::start(std::shared_ptr<std::atomic<bool>> done,
                                                                      std::shared_ptr<ReplayFlags> flags,
                                                                      std::chrono::milliseconds interval) {
  std::unique_ptr<ReplayStopSentinel> sentinel(new ReplayStopSentinel());
  ReplayStopSentinel* watching = sentinel.get();
  try {
    sentinel->thread_ =
        std::jthread([watching, done = std::move(done), flags = std::move(flags), interval](std::stop_token stop) {
          (void)::pthread_setname_np(::pthread_self(), "cua-replay-stop");
          watching->run(stop, done, *flags, interval);
        });
  } catch (const std::system_error&) {
    return fail("spawn replay stop-sentinel thread");
  }
  return sentinel;
}

void ReplayStopSentinel::run(std::stop_token stop, const std::shared_ptr<std::atomic<bool>>& done, ReplayFlags& flags,
                             std::chrono::milliseconds interval) {
  std::unique_lock lock(mutex_);
  while (!done->load()) {
    if (take_session_stop_request(WorkflowSessionKind::replay)) requested_.store(true);
    if (requested_.load()) flags.stop.store(true);
    // Wakes early only when the owner goes.
    wake_.wait_for(lock, stop, interval, [] { return false; });
    if (stop.stop_requested()) return;
  }
}

}  // namespace tavrin::cua
