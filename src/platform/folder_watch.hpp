// A debounced, recursive watch of a folder tree: every folder gets a watch of its own (inotify), a folder
// created or moved in is watched and its contents reported at once, and each changed path is handed to
// the owner once its changes have been quiet for the quiet time. Delivery runs on the watcher's own thread.
//
//   auto watcher = FolderWatcher::create({.quiet = 500ms}, on_changes, on_error);
//   TAVRIN_ASSIGN_OR_RETURN(FolderWatchStart started, (*watcher)->watch(root));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace tavrin::platform {

struct FolderWatchOptions {
  std::chrono::milliseconds quiet{500};
  // Folders watched at most, the roots included (0: no limit); past it new folders go unwatched and
  // the error handler hears of each one refused (code "watch_limit").
  std::size_t max_watches = 0;
  // Folders below a root that get no watch of their own (their own appearance is still reported).
  std::function<bool(const std::filesystem::path&)> skip_folder = {};
  // What the quiet time is measured on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

// One delivery: paths in the order their first change arrived, each once. `overflowed`: the system
// dropped changes, so some went unreported; the watches have been brought up to date again.
struct FolderChanges {
  std::vector<std::filesystem::path> paths;
  bool overflowed = false;
};

// What watch() could not cover: the first folder below the root that could not be watched.
struct FolderWatchStart {
  std::optional<Error> incomplete;
};

// The debounce, apart from the clock: a path is due once `quiet` passed since its last change.
class ChangeDebouncer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ChangeDebouncer(Clock::duration quiet) : quiet_(quiet) {}

  void note(const std::filesystem::path& path, Clock::time_point now);
  // The paths due at `now`, in order of their first change; they are forgotten.
  std::vector<std::filesystem::path> take_due(Clock::time_point now);
  // Everything pending, due or not.
  std::vector<std::filesystem::path> take_all();
  // When the next path falls due; none while nothing is pending.
  std::optional<Clock::time_point> next_due() const;

 private:
  struct Pending {
    std::uint64_t order;
    Clock::time_point last;
  };
  Clock::duration quiet_;
  std::uint64_t next_order_ = 0;
  std::map<std::filesystem::path, Pending> pending_;
};

class FolderWatcher {
 public:
  using ChangeHandler = std::function<void(FolderChanges)>;
  using ErrorHandler = std::function<void(const Error&)>;

  // Starts the watcher's thread; the handlers run on it. Fails when the system refuses a watcher.
  [[nodiscard]] static Result<std::unique_ptr<FolderWatcher>> create(FolderWatchOptions options, ChangeHandler on_changes,
                                                                     ErrorHandler on_error);
  // Stops the thread; no handler runs once this returns. Pending changes are dropped.
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Watches `root` and every folder below it. A root that is a link, or not a folder, is refused.
  [[nodiscard]] Result<FolderWatchStart> watch(const std::filesystem::path& root);

  struct Impl;

 private:
  explicit FolderWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::platform
