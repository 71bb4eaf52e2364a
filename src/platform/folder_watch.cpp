#include "platform/folder_watch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/files.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace folder_watch_impl {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

Error system_error_for(int err, const fs::path& path) {
  return Error(std::strerror(err), "errno:" + std::to_string(err)).add_context(path.string());
}


}  // namespace folder_watch_impl

using namespace folder_watch_impl;

// ---- ChangeDebouncer ----

void ChangeDebouncer::note(const fs::path& path, Clock::time_point now) {
  auto [it, inserted] = pending_.try_emplace(path, Pending{next_order_, now});
  if (inserted) {
    ++next_order_;
  } else {
    it->second.last = now;
  }
}

std::vector<fs::path> ChangeDebouncer::take_due(Clock::time_point now) {
  std::vector<std::pair<std::uint64_t, fs::path>> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.last >= quiet_) {
      due.emplace_back(it->second.order, it->first);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(due.begin(), due.end());
  std::vector<fs::path> paths;
  for (auto& [order, path] : due) paths.push_back(std::move(path));
  return paths;
}

std::vector<fs::path> ChangeDebouncer::take_all() { return take_due(Clock::time_point::max()); }

std::optional<ChangeDebouncer::Clock::time_point> ChangeDebouncer::next_due() const {
  std::optional<Clock::time_point> next;
  for (const auto& [path, pending] : pending_) {
    Clock::time_point due = pending.last + quiet_;
    if (!next || due < *next) next = due;
  }
  return next;
}

// ---- FolderWatcher ----

struct FolderWatcher::Impl {
  Impl(FolderWatchOptions options, ChangeHandler on_changes, ErrorHandler on_error)
      : options(std::move(options)),
        on_changes(std::move(on_changes)),
        on_error(std::move(on_error)),
        debouncer(this->options.quiet) {}

  // Constant after construction.
  const FolderWatchOptions options;
  const ChangeHandler on_changes;
  const ErrorHandler on_error;
  UniqueFd inotify;
  UniqueFd wake;

  // State below is guarded by mutex (the watcher's thread and watch() share it).
  std::mutex mutex;
  std::map<int, fs::path> folders;  // watch descriptor -> folder
  std::vector<fs::path> roots;
  ChangeDebouncer debouncer;
  bool overflowed = false;
  std::vector<Error> errors;  // waiting for the error handler, which runs unlocked

  std::thread thread;  // last: it runs on the members above

  bool skipped(const fs::path& folder) const { return options.skip_folder && options.skip_folder(folder); }

  // One folder's watch; the cap applies to folders not watched yet.
  Status add_watch(const fs::path& folder) {
    if (options.max_watches != 0 && folders.size() >= options.max_watches) {
      for (const auto& [wd, watched] : folders) {
        if (watched == folder) return {};
      }
      return fail(Error("watch limit of " + std::to_string(options.max_watches) + " folders reached; " +
                            folder.string() + " is not watched",
                        "watch_limit"));
    }
    int wd = ::inotify_add_watch(inotify.get(), folder.c_str(), kWatchMask);
    if (wd < 0) return fail(system_error_for(errno, folder));
    folders[wd] = folder;
    return {};
  }

  // Watches every folder below `folder` (already watched itself), noting what it holds when `report`.
  // Links are never followed. The first failure is kept; the walk goes on beside it.
  void add_tree(const fs::path& folder, bool report, std::optional<Error>& first_failure) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      if (!first_failure) first_failure = Error(ec.message()).add_context(folder.string());
      return;
    }
    const auto now = options.clock->monotonic_now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      if (report) debouncer.note(path, now);
      std::error_code status_ec;
      fs::file_status status = it->symlink_status(status_ec);
      if (status_ec || !fs::is_directory(status) || skipped(path)) continue;
      if (Status added = add_watch(path); !added) {
        if (!first_failure) first_failure = std::move(added).error();
        continue;
      }
      add_tree(path, report, first_failure);
    }
  }

  // A folder that appeared: watched, and everything in it reported, since it may have filled before
  // its watch existed.
  void add_new_folder(const fs::path& folder) {
    if (skipped(folder)) return;
    std::optional<Error> failure;
    if (Status added = add_watch(folder); !added) {
      failure = std::move(added).error();
    } else {
      add_tree(folder, true, failure);
    }
    if (failure) errors.push_back(std::move(*failure));
  }

  // A folder that left: its watches and those below it go, or their paths would name the old place.
  void remove_tree(const fs::path& folder) {
    for (auto it = folders.begin(); it != folders.end();) {
      if (path_is_within(it->second, folder)) {
        (void)::inotify_rm_watch(inotify.get(), it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const struct inotify_event& event, ChangeDebouncer::Clock::time_point now) {
    if (event.mask & IN_Q_OVERFLOW) {
      overflowed = true;
      return;
    }
    auto it = folders.find(event.wd);
    if (it == folders.end()) return;
    if (event.mask & IN_IGNORED) {
      folders.erase(it);
      return;
    }
    const fs::path path = event.len > 0 ? it->second / event.name : it->second;
    debouncer.note(path, now);
    if (event.len == 0 || !(event.mask & IN_ISDIR)) return;
    if (event.mask & IN_MOVED_FROM) remove_tree(path);
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) add_new_folder(path);
  }

  void read_events() {
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t got = ::read(inotify.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // EAGAIN: drained
      const auto now = options.clock->monotonic_now();
      std::lock_guard lock(mutex);
      for (ssize_t offset = 0; offset < got;) {
        auto* event = reinterpret_cast<struct inotify_event*>(buffer + offset);
        handle(*event, now);
        offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
  }

  // After an overflow nothing is known of what changed: the watches are brought up to date with the
  // folders as they are now, and everything pending goes out at once with the overflow mark.
  FolderChanges recover_from_overflow() {
    std::optional<Error> failure;
    for (const fs::path& root : roots) add_tree(root, false, failure);
    if (failure) errors.push_back(std::move(*failure));
    overflowed = false;
    return FolderChanges{debouncer.take_all(), true};
  }

  void run() {
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(mutex);
        if (auto next = debouncer.next_due()) {
          auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - options.clock->monotonic_now());
          timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
        }
      }
      struct pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) {
        on_error(Error(std::strerror(errno)).add_context("file-system watcher stopped"));
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) read_events();

      std::optional<FolderChanges> changes;
      std::vector<Error> pending_errors;
      {
        std::lock_guard lock(mutex);
        if (overflowed) {
          errors.push_back(Error("file-system change queue overflowed", "overflow"));
          changes = recover_from_overflow();
        } else if (auto due = debouncer.take_due(options.clock->monotonic_now()); !due.empty()) {
          changes = FolderChanges{std::move(due), false};
        }
        pending_errors.swap(errors);
      }
      for (const Error& error : pending_errors) on_error(error);
      if (changes) on_changes(std::move(*changes));
    }
  }
};

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FolderWatcher::~FolderWatcher() {
  if (!impl_ || !impl_->thread.joinable()) return;
  std::uint64_t one = 1;
  while (::write(impl_->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  impl_->thread.join();
}

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::create(FolderWatchOptions options, ChangeHandler on_changes,
                                                             ErrorHandler on_error) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(on_changes), std::move(on_error));
  impl->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->inotify) return fail(Error(std::strerror(errno), "errno:" + std::to_string(errno)));
  impl->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake) return fail(Error(std::strerror(errno), "errno:" + std::to_string(errno)));
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& error) {
    return fail(Error(error.what()));
  }
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

Result<FolderWatchStart> FolderWatcher::watch(const fs::path& root) {
  std::lock_guard lock(impl_->mutex);
  TAVRIN_RETURN_IF_ERROR(impl_->add_watch(root));
  impl_->roots.push_back(root);
  FolderWatchStart start;
  impl_->add_tree(root, false, start.incomplete);
  return start;
}

}  // namespace tavrin::platform
