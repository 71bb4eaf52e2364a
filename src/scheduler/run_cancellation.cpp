#include "scheduler/run_cancellation.hpp"

#include <algorithm>

#include "cua/replay_lease.hpp"
#include "cua/replay_queue.hpp"

namespace tavrin::scheduler {

void RunCancellationRegistry::add(std::string task_id, std::int64_t run_id, std::function<void()> cancel) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.task_id == task_id; });
  entries_.push_back(Entry{std::move(task_id), run_id, std::move(cancel)});
}

void RunCancellationRegistry::remove(std::string_view task_id, std::int64_t run_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.task_id == task_id && e.run_id == run_id; });
}

bool RunCancellationRegistry::cancel(std::int64_t run_id) {
  std::function<void()> signal;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.run_id == run_id; });
    if (it == entries_.end()) return false;
    signal = it->cancel;
  }
  if (signal) signal();
  return true;
}

bool RunCancellationRegistry::cancel_task(std::string_view task_id) {
  std::function<void()> signal;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.task_id == task_id; });
    if (it == entries_.end()) return false;
    signal = it->cancel;
  }
  if (signal) signal();
  return true;
}

RunCancellationRegistry& running_runs() {
  static RunCancellationRegistry registry;
  return registry;
}

bool cancel_running_run(std::int64_t run_id) { return running_runs().cancel(run_id); }

bool cancel_in_process_replay(std::int64_t run_id) {
  return run_id >= 0 && cua::cancel_in_process_replay(static_cast<std::uint64_t>(run_id));
}

bool request_replay_stop(const std::filesystem::path& folder, std::int64_t run_id) {
  return cua::request_replay_stop(folder, run_id);
}

}  // namespace tavrin::scheduler
