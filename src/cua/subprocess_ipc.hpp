// The control files of the record and replay session processes in <profile>/cache/ipc: the active lock
// a running session holds, and the stop file whose existence asks it to stop. The processes share no
// memory; these files and their locks are all they share.
//
//   auto held = acquire_session_lock(WorkflowSessionKind::replay);   // kept open while replaying
//   auto sentinel = ReplayStopSentinel::start(done, flags);           // joined when the replay ends
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/error.hpp"
#include "cua/broker.hpp"
#include "cua/replay_flags.hpp"
#include "platform/file_lock.hpp"

namespace tavrin::cua {

// The session control folder (<profile>/cache/ipc), none without a signed-in account.
std::optional<std::filesystem::path> ipc_lock_dir();

// Creates the folder owner-only and the file 0600 (narrowing an existing one) and opens it, not locked.
// "Lock has no directory" for a path without a parent.
[[nodiscard]] Result<platform::UniqueFd> open_private_lock_file(const std::filesystem::path& path);
// The mode's active lock, held while the returned object lives: "Session control directory is
// unavailable", or "Cannot establish secure session Stop controls: <error>" (also while another session
// of the mode holds it).
[[nodiscard]] Result<platform::FileLock> acquire_session_lock(WorkflowSessionKind kind);
// True without a control folder (a session without an account stops) or when the stop file was there,
// which it then deletes.
bool take_session_stop_request(WorkflowSessionKind kind);
void clear_session_stop_request(WorkflowSessionKind kind);

// Every `interval` until `done` is set, on a thread of its own: a replay stop request sets requested()
// and, while it is set, the stop flag of `flags`. The destructor stops and joins the thread, so
// that it never runs on into the process's exit.
class ReplayStopSentinel {
 public:
  // Starts the watch: "spawn replay stop-sentinel thread" when its thread cannot be started.
  [[nodiscard]] static Result<std::unique_ptr<ReplayStopSentinel>> start(
      std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<ReplayFlags> flags,
      std::chrono::milliseconds interval = std::chrono::milliseconds(150));
  ReplayStopSentinel(const ReplayStopSentinel&) = delete;
  ReplayStopSentinel& operator=(const ReplayStopSentinel&) = delete;

  bool requested() const { return requested_.load(); }

 private:
  ReplayStopSentinel() = default;

  void run(std::stop_token stop, const std::shared_ptr<std::atomic<bool>>& done, ReplayFlags& flags,
           std::chrono::milliseconds interval);

  std::atomic<bool> requested_{false};
  std::mutex mutex_;  // only for wake_
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined before the members above go
};

}  // namespace tavrin::cua
