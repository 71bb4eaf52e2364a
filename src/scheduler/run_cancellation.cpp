#include "scheduler/run_cancellation.hpp"

#include <algorithm>
#include <optional>

#include "cua/runs/replay_lease.hpp"

namespace tavrin::scheduler {

void RunCancellationRegistry::add(std::string task_id, std::int64_t run_id, std::function<void()> cancel) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    auto replaced = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.task_id == task_id; });
    const std::optional<std::int64_t> let_go =
        replaced != entries_.end() && replaced->run_id != run_id ? std::optional(replaced->run_id) : std::nullopt;
    std::erase_if(entries_, [&](const Entry& e) { return e.task_id == task_id; });
    entries_.push_back(Entry{std::move(task_id), run_id, std::move(cancel)});
    // Whoever waits for the replaced run no longer finds it: its wait is over now, not at its deadline.
    if (let_go) woken = take_waiters_locked(*let_go);
  }
  for (const auto& waiter : woken) waiter->gone.set();
}

std::vector<std::shared_ptr<RunCancellationRegistry::Waiter>> RunCancellationRegistry::take_waiters_locked(
    std::int64_t run_id) {
  if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.run_id == run_id; })) return {};
  auto gone = std::stable_partition(waiters_.begin(), waiters_.end(),
                                    [&](const auto& waiter) { return waiter->run_id != run_id; });
  std::vector<std::shared_ptr<Waiter>> woken(gone, waiters_.end());
  waiters_.erase(gone, waiters_.end());
  return woken;
}

void RunCancellationRegistry::remove(std::string_view task_id, std::int64_t run_id) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.task_id == task_id && e.run_id == run_id; });
    woken = take_waiters_locked(run_id);
  }
  for (const auto& waiter : woken) waiter->gone.set();
}

template <class Match>
bool RunCancellationRegistry::cancel_first(Match match) {
  std::function<void()> signal;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), match);
    if (it == entries_.end()) return false;
    signal = it->cancel;
  }
  if (signal) signal();
  return true;
}

bool RunCancellationRegistry::cancel_run_by_id(std::int64_t run_id) {
  return cancel_first([&](const Entry& e) { return e.run_id == run_id; });
}

bool RunCancellationRegistry::cancel_registered_run(std::string_view task_id) {
  return cancel_first([&](const Entry& e) { return e.task_id == task_id; });
}

bool RunCancellationRegistry::is_run_in_flight(std::string_view task_id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.task_id == task_id; });
}

bool RunCancellationRegistry::holds_run(std::int64_t run_id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.run_id == run_id; });
}

Task<void> RunCancellationRegistry::wait_for_run_stop(std::int64_t run_id) {
  auto waiter = std::make_shared<Waiter>();
  waiter->run_id = run_id;
  {
    std::lock_guard lock(mutex_);
    if (std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.run_id == run_id; })) co_return;
    waiters_.push_back(waiter);
  }
  // However the wait ends (the run let go, a time-out around it gave up, its task was dropped), the waiter
  // goes with it: a run that never ends would otherwise keep every waiter that gave up on it.
  struct Leave {
    RunCancellationRegistry* registry;
    std::shared_ptr<Waiter> waiter;
    ~Leave() { registry->drop_waiter(*waiter); }
  };
  const Leave leave{this, waiter};
  (void)co_await waiter->gone.wait();
}

void RunCancellationRegistry::drop_waiter(const Waiter& waiter) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiters_, [&](const auto& kept) { return kept.get() == &waiter; });
}

std::size_t RunCancellationRegistry::pending_waits() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::shared_ptr<RunCancellationRegistry> shared_running_runs() {
  static const auto registry = std::make_shared<RunCancellationRegistry>();
  return registry;
}

RunCancellationRegistry& running_runs() { return *shared_running_runs(); }

bool cancel_run_by_id(std::int64_t run_id) { return running_runs().cancel_run_by_id(run_id); }

bool request_replay_stop(const std::filesystem::path& folder, std::int64_t run_id) {
  return cua::request_replay_stop(folder, run_id);
}

}  // namespace tavrin::scheduler
