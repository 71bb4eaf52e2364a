#include "memory/infra/watch_task.hpp"

#include <cstdio>
#include <string>

#include "core/log.hpp"
#include "memory/vault/source_watch.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::memory {

void WatchSet::add(vault::WatchTask task) {
  bool stop_now = false;
  {
    std::lock_guard lock(mutex_);
    stop_now = stopped_;
    tasks_.push_back(task);
  }
  if (stop_now) task.stop();
}

Task<void> WatchSet::stop() {
  std::vector<vault::WatchTask> tasks;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    tasks = tasks_;
  }
  for (const vault::WatchTask& task : tasks) task.stop();
  for (const vault::WatchTask& task : tasks) (void)co_await task.ended();
}

Task<void> run_vault_watcher_task(VaultHandle vault, StartVaultWatcher start, std::shared_ptr<WatchSet> started) {
  Result<vault::WatchTask> task = start(vault);
  if (!task) {
    status::record_status_error(vault::kVaultWatcherCell, database::vault::outer_text(task.error()));
    print_stderr_line("memory::vault::watcher failed: " + task.error().what());
    co_return;
  }
  if (started) started->add(*task);
  Status ended = co_await task->ended();
  if (!ended) status::record_status_error(vault::kVaultWatcherCell, ended.error());
}

void MemoryWatchers::start(const Executor& executor, const VaultHandle& vault, Result<vault::BegunVaultWatch> begun,
                           vault::WatcherTimings timings) {
  auto set = std::make_shared<WatchSet>();
  auto pending = std::make_shared<Result<vault::BegunVaultWatch>>(std::move(begun));
  StartVaultWatcher start = [executor, timings, pending](const VaultHandle& handle) -> Result<vault::WatchTask> {
    if (!*pending) return fail(pending->error());
    return vault::spawn_vault_watch(executor, handle, std::move(**pending), timings);
  };
  TaskHandle vault_task = spawn_with_handle(executor, run_vault_watcher_task(vault, std::move(start), set),
                                            "memory vault watcher");
  vault::SourceWatches sources = vault::watch_sources(executor, vault.root, {.timings = timings});
  for (vault::WatchTask& task : sources.tasks) set->add(task);
  if (sources.configured) sources_configured_.store(*sources.configured);
  std::lock_guard lock(mutex_);
  running_ = Running{std::move(set), std::move(vault_task)};
}

Task<void> MemoryWatchers::stop() {
  std::optional<Running> watchers;
  {
    std::lock_guard lock(mutex_);
    watchers.swap(running_);
  }
  if (!watchers) co_return;
  co_await watchers->set->stop();
  co_await watchers->vault_task.join();
}

}  // namespace tavrin::memory
