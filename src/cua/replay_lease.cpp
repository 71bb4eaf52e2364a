#include "cua/replay_lease.hpp"

#include <string>
#include <system_error>
#include <utility>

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

void release_replay_lease(ReplayLease& lease) noexcept {
  // A moved-from lease holds nothing.
  if (!lease.lock_) return;
  if (lease.watcher_stop_) lease.watcher_stop_->store(true);
  std::error_code ignored;
  std::filesystem::remove(lease.stop_sentinel_, ignored);
  lease.lock_.reset();
}

}  // namespace tavrin::cua
