// The lease of an automation replay: the exclusively locked automation-replay.lock, the stop sentinel
// that asks the replay to stop ("automation-replay-<id>.stop") and the flag that stops the sentinel's
// watcher. Dropping the lease releases it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/file_lock.hpp"

namespace tavrin::cua {

class ReplayLease {
 public:
  ReplayLease(platform::FileLock lock, std::filesystem::path stop_sentinel,
              std::shared_ptr<std::atomic<bool>> watcher_stop);
  ~ReplayLease();
  ReplayLease(ReplayLease&& other) noexcept;
  ReplayLease& operator=(ReplayLease&& other) noexcept;
  ReplayLease(const ReplayLease&) = delete;
  ReplayLease& operator=(const ReplayLease&) = delete;

  const std::filesystem::path& stop_sentinel() const noexcept { return stop_sentinel_; }
  const std::shared_ptr<std::atomic<bool>>& watcher_stop() const noexcept { return watcher_stop_; }

 private:
  friend void release_replay_lease(ReplayLease& lease) noexcept;
  std::optional<platform::FileLock> lock_;  // none once released
  std::filesystem::path stop_sentinel_;
  std::shared_ptr<std::atomic<bool>> watcher_stop_;
};

// Locks <folder>/automation-replay.lock without waiting: "automation replay already in progress" while
// another holder has it.
[[nodiscard]] Result<ReplayLease> acquire_replay_lease(const std::filesystem::path& folder, std::string_view id);

// The lease of a tool-started run in the account's session control folder: locks
// automation-replay.lock ("Desktop busy: another automation is using the screen" while another holder has
// it), writes the run id to automation-replay.run, clears an old stop file of the run and watches for a
// new one every `poll` on `executor`, cancelling `token` when it appears. "Replay control directory is
// unavailable" without an account.
[[nodiscard]] Result<ReplayLease> acquire_replay_lease(std::int64_t run_id, CancelToken token, Executor executor,
                                                       std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// Asks the tool-started replay of `run_id` in another process to stop: only when another holder has
// <folder>/automation-replay.lock and automation-replay.run holds exactly that id (no line end, no blanks)
// is "stop" written to automation-replay-<run id>.stop. False when nothing was written; a free lock is let
// go at once.
bool request_replay_stop(const std::filesystem::path& folder, std::int64_t run_id);
// The same in the signed-in account's session control folder; false without one.
bool request_replay_stop(std::int64_t run_id);

// Stops the watcher, deletes the stop sentinel (a missing one is fine, any failure ignored) and closes
// the lock file, which frees the lock for other processes. Twice is harmless.
void release_replay_lease(ReplayLease& lease) noexcept;

}  // namespace tavrin::cua
