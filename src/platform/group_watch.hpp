// A process group that dies with this process even when it is killed outright: a small watcher process
// joins the group and waits on a pipe that only this process writes to. When this process ends, however it
// ends, the pipe closes and the watcher kills the whole group, itself included. Dropping the watch (the
// orderly path, after the group was stopped) ends and collects the watcher.
#pragma once

#include <sys/types.h>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::platform {

class GroupDeathWatch {
 public:
  GroupDeathWatch() = default;
  GroupDeathWatch(GroupDeathWatch&& other) noexcept;
  GroupDeathWatch& operator=(GroupDeathWatch&& other) noexcept;
  GroupDeathWatch(const GroupDeathWatch&) = delete;
  GroupDeathWatch& operator=(const GroupDeathWatch&) = delete;
  ~GroupDeathWatch();

  // Starts the watcher for the group `pgid` (a group of this process's session).
  [[nodiscard]] static Result<GroupDeathWatch> arm(pid_t pgid);
  pid_t watcher() const noexcept { return watcher_; }

 private:
  void reset() noexcept;
  pid_t watcher_ = -1;
  UniqueFd keep_alive_;
};

}  // namespace tavrin::platform
