// The memory runtime's watchers: the vault watcher of the default vault, run inside one background task
// whose only own job is to make the watcher's failures visible (status cell memory-vault-watcher and
// standard error), and the source watchers. Memory start-up starts them once; shutdown stops them and
// waits for them to end, so no page write races the index's last checkpoint.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "memory/infra/folders.hpp"
#include "memory/vault/watcher.hpp"

namespace tavrin::memory {

// How the task starts the watcher, passed in so a test can start one that fails or breaks.
using StartVaultWatcher = std::function<Result<vault::WatchTask>(const VaultHandle&)>;

// Started watch tasks, stopped together; one added after stop() is stopped at once.
class WatchSet {
 public:
  void add(vault::WatchTask task);
  // Stops every task and waits until each has ended.
  [[nodiscard]] Task<void> stop();

 private:
  std::mutex mutex_;
  std::vector<vault::WatchTask> tasks_;  // guarded by mutex_
  bool stopped_ = false;                 // guarded by mutex_
};

// Starts the watcher; a start error goes to the cell and one line "memory::vault::watcher failed: ...";
// otherwise waits for the watch task's end and records an abnormal one on the cell. Never restarts it.
[[nodiscard]] Task<void> run_vault_watcher_task(VaultHandle vault, StartVaultWatcher start,
                                                std::shared_ptr<WatchSet> started = nullptr);

// The watchers one memory runtime started, kept by its state until its shutdown stops them.
class MemoryWatchers {
 public:
  // At memory start-up, after the start-up scan: the vault watcher task over the watch begun before the
  // scan (or its failure to begin), then the source watchers.
  void start(const Executor& executor, const VaultHandle& vault, Result<vault::BegunVaultWatch> begun,
             vault::WatcherTimings timings = {});
  // At memory shutdown: stops what start started and waits for it; nothing when none runs.
  [[nodiscard]] Task<void> stop();
  // Whether the last successful load of the source declarations found a folder-watch source; false before.
  bool sources_configured() const { return sources_configured_.load(); }

 private:
  struct Running {
    std::shared_ptr<WatchSet> set;
    TaskHandle vault_task;
  };
  std::mutex mutex_;
  std::optional<Running> running_;  // guarded by mutex_
  std::atomic<bool> sources_configured_{false};
};

}  // namespace tavrin::memory
