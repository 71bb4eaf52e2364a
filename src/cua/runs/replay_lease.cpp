#include "cua/runs/replay_lease.hpp"

#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "core/files.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/subprocess_ipc.hpp"
#include "database/storage/private_storage.hpp"

namespace tavrin::cua {

ReplayLease::ReplayLease(platform::FileLock lock, std::filesystem::path stop_sentinel,
                         std::shared_ptr<std::atomic<bool>> watcher_stop)
    : lock_(std::move(lock)), stop_sentinel_(std::move(stop_sentinel)), watcher_stop_(std::move(watcher_stop)) {}

ReplayLease::ReplayLease(ReplayLease&& other) noexcept
    : lock_(std::exchange(other.lock_, std::nullopt)),
      stop_sentinel_(std::move(other.stop_sentinel_)),
      watcher_stop_(std::move(other.watcher_stop_)) {}

ReplayLease& ReplayLease::operator=(ReplayLease&& other) noexcept {
  if (this != &other) {
    release_replay_lease(*this);
    lock_ = std::exchange(other.lock_, std::nullopt);
    stop_sentinel_ = std::move(other.stop_sentinel_);
    watcher_stop_ = std::move(other.watcher_stop_);
  }
  return *this;
}

ReplayLease::~ReplayLease() { release_replay_lease(*this); }

Result<ReplayLease> acquire_replay_lease(const std::filesystem::path& folder, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<platform::FileLock> lock,
                          platform::FileLock::try_acquire(folder / "automation-replay.lock"));
  if (!lock) return fail("automation replay already in progress");
  return ReplayLease(std::move(*lock), folder / ("automation-replay-" + std::string(id) + ".stop"),
                     std::make_shared<std::atomic<bool>>(false));
}

namespace {

Task<void> watch_replay_stop_file(std::filesystem::path stop_file, std::shared_ptr<std::atomic<bool>> released,
                                  CancelToken token, std::chrono::milliseconds poll) {
  for (;;) {
    if (released->load()) co_return;
    struct stat st {};
    if (::stat(stop_file.c_str(), &st) == 0) {
      token.cancel();
      co_return;
    }
    co_await sleep_for(poll);
  }
}

}  // namespace

Result<ReplayLease> acquire_replay_lease(std::int64_t run_id, CancelToken token, Executor executor,
                                         std::chrono::milliseconds poll) {
  auto dir = ipc_lock_dir();
  if (!dir) return fail("Replay control directory is unavailable");
  const std::filesystem::path lock_path = *dir / "automation-replay.lock";
  if (auto opened = open_private_lock_file(lock_path); !opened) return fail(opened.error().what());
  auto taken = platform::FileLock::try_acquire(lock_path, platform::LockOpen::existing);
  // Whatever keeps the lock from being granted, the screen is not this run's to take.
  if (!taken || !*taken) return fail(std::string(kDesktopBusyText));
  const std::string id = std::to_string(run_id);
  const std::filesystem::path stop_file = *dir / ("automation-replay-" + id + ".stop");
  // A stale stop file goes before the run file names this run: a cancel that reads the run file has then
  // written a stop this watcher sees, never one removed after the cancel reported it.
  std::error_code ignored;
  std::filesystem::remove(stop_file, ignored);
  if (auto written = database::storage::write_private_file(*dir / "automation-replay.run", std::string_view(id));
      !written) {
    return fail(written.error().what());
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  spawn(executor, watch_replay_stop_file(stop_file, released, std::move(token), poll), "replay stop watcher");
  return ReplayLease(std::move(**taken), stop_file, std::move(released));
}

bool request_replay_stop(const std::filesystem::path& folder, std::int64_t run_id) {
  auto probe = platform::FileLock::try_acquire(folder / "automation-replay.lock", platform::LockOpen::existing);
  // No lock file, or a lock nobody holds (the probe's own goes with `probe`): no replay process.
  if (!probe || probe->has_value()) return false;
  auto running = read_file(folder / "automation-replay.run");
  if (!running) return false;
  std::int64_t named = 0;
  const char* begin = running->data();
  const char* end = begin + running->size();
  const auto [stopped_at, error] = std::from_chars(begin, end, named);
  if (error != std::errc() || stopped_at != end || running->empty() || named != run_id) return false;
  const std::string stop_file = "automation-replay-" + std::to_string(run_id) + ".stop";
  return database::storage::write_private_file(folder / stop_file, std::string_view("stop")).has_value();
}

bool request_replay_stop(std::int64_t run_id) {
  auto dir = ipc_lock_dir();
  if (!dir) return false;
  return request_replay_stop(*dir, run_id);
}

void release_replay_lease(ReplayLease& lease) noexcept {
  // A moved-from lease holds nothing.
  if (!lease.lock_) return;
  if (lease.watcher_stop_) lease.watcher_stop_->store(true);
  std::error_code ignored;
  std::filesystem::remove(lease.stop_sentinel_, ignored);
  lease.lock_.reset();
}

}  // namespace tavrin::cua
