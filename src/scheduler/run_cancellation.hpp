// Where a run that is executing can be told to stop: the process-wide registry of running automation
// runs, the desktop process's own workflow replays, and a replay process reached through its control
// folder. Each answers whether it took the request; the code that runs the run records how it ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::scheduler {

// Entries keyed by automation, each with its executing run and that run's cancellation signal.
class RunCancellationRegistry {
 public:
  // Replaces the automation's earlier entry.
  void add(std::string task_id, std::int64_t run_id, std::function<void()> cancel);
  void remove(std::string_view task_id, std::int64_t run_id);
  // Triggers the signal of the entry of `run_id`; false when no entry has it.
  bool cancel(std::int64_t run_id);
  // Triggers the signal of the automation's entry; false when it has none.
  bool cancel_task(std::string_view task_id);

 private:
  struct Entry {
    std::string task_id;
    std::int64_t run_id = 0;
    std::function<void()> cancel;
  };
  // State below is protected by mutex_; a signal is triggered after the lock is let go.
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The automation executor's running runs.
RunCancellationRegistry& running_runs();
bool cancel_running_run(std::int64_t run_id);

// A workflow replay running inside the desktop process for the signed-in profile.
bool cancel_in_process_replay(std::int64_t run_id);

// When another process holds <folder>/automation-replay.lock and automation-replay.run names `run_id`,
// writes "stop" to automation-replay-<run id>.stop there. False when no replay process runs that run or
// the stop file cannot be written; a free lock is let go at once.
bool request_replay_stop(const std::filesystem::path& folder, std::int64_t run_id);

}  // namespace tavrin::scheduler
