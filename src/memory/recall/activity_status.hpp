// What the activity job last said about itself, as get_activity_summary_status shows it: a phase
// ("waiting", "running", "error") and an optional message, and the gate that lets one activity pass run
// at a time. One record per program, registered at start-up.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin::memory::recall {

struct ActivityPhase {
  std::string phase = "waiting";
  std::optional<std::string> message;
};

class ActivitySummaryStatus {
 public:
  ActivityPhase get() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  void set(std::string phase, std::optional<std::string> message = std::nullopt) {
    std::lock_guard lock(mutex_);
    current_ = ActivityPhase{std::move(phase), std::move(message)};
  }
  // Taken without waiting: false while another pass runs.
  bool try_begin_pass() { return !pass_running_.exchange(true); }
  void end_pass() { pass_running_.store(false); }

 private:
  std::atomic<bool> pass_running_{false};
  mutable std::mutex mutex_;
  ActivityPhase current_;  // guarded by mutex_
};

}  // namespace tavrin::memory::recall
