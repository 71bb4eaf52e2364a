// The vault watcher: while the program runs, page files that another program writes, edits or deletes
// reach the memory index and the interface. Every folder of the vault is watched; a changed page file is
// re-indexed (written back in standard form only when that loses nothing), a vanished one loses its
// rows, a changed folder is announced. The program's own writes are recognised by the hash of what it
// wrote and cause no work. Health goes to the status cell memory-vault-watcher.
//
//   TAVRIN_ASSIGN_OR_RETURN(WatchTask task, start_vault_watcher(executor, vault));
//   Status ended = co_await task.ended();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "memory/infra/folders.hpp"

namespace tavrin::platform {
class FolderWatcher;
}

namespace tavrin::memory::vault {

inline constexpr std::string_view kVaultWatcherCell = "memory-vault-watcher";

// The watchers' waits, passed in so a test decides them.
struct WatcherTimings {
  std::chrono::milliseconds quiet{500};          // a path is handled once its changes are this quiet
  std::chrono::milliseconds heartbeat{60'000};   // the task's heartbeat on its status cell
  std::chrono::milliseconds self_write{1500};    // the program's own write of a file is recognised this long
  std::chrono::milliseconds self_write_keep{5000};  // records of own writes older than this are dropped
  // The heartbeats' due times and the raw events' stamps.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
};

// What a folder watcher hands its task: changed paths, or the request to look at everything again
// because the system dropped changes. A backlog (the pages start-up left to the background) is indexed
// a few pages at a time, each change queued meanwhile going ahead of what remains of it.
struct ChangeBatch {
  std::vector<std::filesystem::path> paths;
  bool rescan = false;
  bool backlog = false;
};

// The unbounded channel from a watcher's thread to its task, with the task's heartbeat clock.
class ChangeQueue {
 public:
  ChangeQueue();

  // Dropped once the queue is closed.
  void push(ChangeBatch batch) const;
  // The sending side is gone: the task ends once it has taken what is queued.
  void close() const;
  // Asks the task to end now (memory shutdown); what is queued is dropped.
  void stop() const;

  enum class Wake { batch, tick, closed, stopped, cancelled };
  struct Next {
    Wake wake;
    ChangeBatch batch;
  };
  // The next batch, or a tick once `tick_due` has come on `clock` (which outlives the wait).
  [[nodiscard]] Task<Next> next(std::chrono::steady_clock::time_point tick_due, const tavrin::Clock& clock) const;
  // The next batch, or the queue's end, when there is one already; never waits.
  [[nodiscard]] std::optional<Next> poll() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A running watch task: it can be asked to stop and awaited; how it ended is kept.
class WatchTask {
 public:
  WatchTask() = default;
  // Spawns `body`. An exception escaping it, or a cancellation, is an abnormal end named after `name`.
  static WatchTask spawn(const Executor& executor, Task<Status> body, ChangeQueue queue, std::string name);

  void stop() const;
  // Once the task has ended: its error when it ended abnormally ("<name> panicked: ...", "<name> was
  // cancelled", or the body's own error).
  [[nodiscard]] Task<Status> ended() const;

  struct Outcome;

 private:
  TaskHandle handle_;
  ChangeQueue queue_;
  std::shared_ptr<Outcome> outcome_;
};

// Inside the root, not in a folder named with a leading "." or raw, skills or attachments at any
// depth, and an existing folder or a name without extension (so a removed folder counts).
bool is_vault_folder_path(const std::filesystem::path& path, const std::filesystem::path& root);
// A "*.md" file inside the root, not below the root's raw, skills or attachments, no component
// beginning with ".".
bool is_vault_page_path(const std::filesystem::path& path, const std::filesystem::path& root);
// The path relative to the root (the whole path when outside it) without its extension, "/"-joined.
std::string vault_slug_for_path(const std::filesystem::path& root, const std::filesystem::path& path);
// Whether the program wrote `path` less than `timings.self_write` ago by `own_writes`; prunes older
// records first.
bool is_recent_self_write(RecentWrites& own_writes, const std::filesystem::path& path,
                          const WatcherTimings& timings = {});

// One changed path as the watch task handles it; outcomes go to the status cell and standard error.
[[nodiscard]] Task<void> handle_vault_path(const VaultHandle& vault, const std::filesystem::path& path,
                                           const WatcherTimings& timings);
// After dropped changes: every page file handled as changed, and the rows of pages whose file is gone
// deleted.
[[nodiscard]] Task<void> rescan_vault(const VaultHandle& vault, const WatcherTimings& timings);

// The pages of one backlog transaction: at most this many, or as many as reach this many bytes of files
// (a page of more than kLinksPerIndexCall links is indexed on its own, over several calls).
inline constexpr std::size_t kBacklogBatchPages = 64;
inline constexpr std::uintmax_t kBacklogBatchBytes = std::uintmax_t{512} << 10;

// The watch task's body: batches in order, heartbeats, until stopped or its queue closes. A backlog
// batch is taken kBacklogBatchPages pages or kBacklogBatchBytes at a time, each lot in one transaction
// of the index, and the queue is looked at between two lots; a closed queue ends the task once its
// backlog is indexed too.
[[nodiscard]] Task<Status> watch_vault(VaultHandle vault, ChangeQueue queue,
                                       std::unique_ptr<platform::FolderWatcher> watcher, WatcherTimings timings);

// A vault's folders under watch before its task runs: changes queue until the task takes them. Memory
// start-up begins the watch before its scan, so that a page saved while the scan runs is handled too.
struct BegunVaultWatch {
  BegunVaultWatch(ChangeQueue queue, std::unique_ptr<platform::FolderWatcher> watcher);
  BegunVaultWatch(BegunVaultWatch&&) noexcept;
  BegunVaultWatch& operator=(BegunVaultWatch&&) noexcept;
  ~BegunVaultWatch();

  ChangeQueue queue;
  std::unique_ptr<platform::FolderWatcher> watcher;
};

// Watches the vault root and every folder below it. Errors "create debouncer" and "watch vault" over
// the system's.
[[nodiscard]] Result<BegunVaultWatch> begin_vault_watch(const std::filesystem::path& root,
                                                        const WatcherTimings& timings = {});
// Spawns the watch task over a begun watch; it first takes what queued meanwhile.
[[nodiscard]] WatchTask spawn_vault_watch(const Executor& executor, VaultHandle vault, BegunVaultWatch begun,
                                          WatcherTimings timings = {});
// Both at once.
[[nodiscard]] Result<WatchTask> start_vault_watcher(const Executor& executor, VaultHandle vault,
                                                    WatcherTimings timings = {});

}  // namespace tavrin::memory::vault
