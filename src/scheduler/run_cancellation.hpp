// Where a run that is executing can be told to stop: the registry of running automation runs, the
// desktop process's own workflow replays, and a replay process reached through its control folder. Each
// answers whether it took the request; the code that runs the run records how it ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"

namespace tavrin::scheduler {

// The runs whose bodies execute in this process, one entry per automation with its run id and that
// run's cancellation signal. The lock is held only to insert, look up or remove; signals and wake-ups
// happen after it is let go.
class RunCancellationRegistry {
 public:
  // Replaces the automation's earlier entry (which is let go, not signalled).
  void add(std::string task_id, std::int64_t run_id, std::function<void()> cancel);
  // Removes the automation's entry only while it still carries `run_id`; wakes those waiting for it.
  void remove(std::string_view task_id, std::int64_t run_id);
  // Triggers the signal of the entry of `run_id`; false when no entry has it.
  bool cancel_run_by_id(std::int64_t run_id);
  // Triggers the signal of the automation's entry; false when it has none.
  bool cancel_registered_run(std::string_view task_id);
  bool is_run_in_flight(std::string_view task_id) const;
  bool holds_run(std::int64_t run_id) const;
  // Completes once no entry carries `run_id`; unbounded (the caller bounds it). A wait that is given up
  // leaves nothing behind.
  [[nodiscard]] Task<void> wait_for_run_stop(std::int64_t run_id);
  // How many waits for a run to stop are under way.
  std::size_t pending_waits() const;

 private:
  struct Entry {
    std::string task_id;
    std::int64_t run_id = 0;
    std::function<void()> cancel;
  };
  struct Waiter {
    std::int64_t run_id = 0;
    AsyncEvent gone;
  };
  // Triggers the signal of the first entry `match` accepts; false when none does.
  template <class Match>
  bool cancel_first(Match match);
  // With mutex_ held: the waiters of `run_id`, taken out, once no entry carries it; none while one does.
  std::vector<std::shared_ptr<Waiter>> take_waiters_locked(std::int64_t run_id);
  // Removes the waiter if it is still there (a wait that ended without the run's release).
  void drop_waiter(const Waiter& waiter);
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;                   // guarded by mutex_
  std::vector<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_
};
using RunRegistry = RunCancellationRegistry;

// The desktop process's registry of running automation runs.
RunCancellationRegistry& running_runs();
std::shared_ptr<RunCancellationRegistry> shared_running_runs();
bool cancel_run_by_id(std::int64_t run_id);

// When another process holds <folder>/automation-replay.lock and automation-replay.run names `run_id`,
// writes "stop" to automation-replay-<run id>.stop there. False when no replay process runs that run or
// the stop file cannot be written; a free lock is let go at once.
bool request_replay_stop(const std::filesystem::path& folder, std::int64_t run_id);

}  // namespace tavrin::scheduler
