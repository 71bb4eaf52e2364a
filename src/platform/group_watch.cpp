#include "platform/group_watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavrin::platform {

GroupDeathWatch::GroupDeathWatch(GroupDeathWatch&& other) noexcept
    : watcher_(std::exchange(other.watcher_, -1)), keep_alive_(std::move(other.keep_alive_)) {}

GroupDeathWatch& GroupDeathWatch::operator=(GroupDeathWatch&& other) noexcept {
  if (this != &other) {
    reset();
    watcher_ = std::exchange(other.watcher_, -1);
    keep_alive_ = std::move(other.keep_alive_);
  }
  return *this;
}

GroupDeathWatch::~GroupDeathWatch() { reset(); }

void GroupDeathWatch::reset() noexcept {
  if (watcher_ > 0) {
    // The watcher is ours until collected, so its id cannot have been reused; ending it before the pipe
    // closes keeps it from signalling a group id that may by now belong to someone else.
    ::kill(watcher_, SIGKILL);
    int raw = 0;
    while (::waitpid(watcher_, &raw, 0) < 0 && errno == EINTR) {
    }
    watcher_ = -1;
  }
  keep_alive_.reset();
}

Result<GroupDeathWatch> GroupDeathWatch::arm(pid_t pgid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_error("create group watch pipe", errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return fail(errno_error("start group watcher", errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the parent has other threads.
    if (::setpgid(0, pgid) != 0) ::_exit(1);
    if (::dup2(read_end.get(), 0) < 0) ::_exit(1);
    ::close_range(1, ~0U, 0);
    char byte;
    for (;;) {
      const ssize_t n = ::read(0, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::kill(-pgid, SIGKILL);
    ::_exit(0);
  }
  GroupDeathWatch watch;
  watch.watcher_ = pid;
  watch.keep_alive_ = std::move(write_end);
  return watch;
}

}  // namespace tavrin::platform
