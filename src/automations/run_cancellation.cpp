#include "automations/run_cancellation.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/file_lock.hpp"

namespace tavrin::automations {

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

RunCancellationRegistry& in_process_replays() {
  static RunCancellationRegistry registry;
  return registry;
}

bool cancel_in_process_replay(std::int64_t run_id) { return in_process_replays().cancel(run_id); }

bool request_replay_stop(const std::filesystem::path& folder, std::int64_t run_id) {
  auto probe = platform::FileLock::try_acquire(folder / "automation-replay.lock", platform::LockOpen::existing);
  // No lock file, or a lock nobody holds (the probe's own goes with `probe`): no replay process.
  if (!probe || probe->has_value()) return false;
  auto running = read_file(folder / "automation-replay.run");
  if (!running || trim_unicode_space(*running) != std::to_string(run_id)) return false;
  return atomic_write_file(folder / ("automation-replay-" + std::to_string(run_id) + ".stop"), std::string_view("stop"))
      .has_value();
}

}  // namespace tavrin::automations
