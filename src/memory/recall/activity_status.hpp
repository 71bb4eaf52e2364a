// What the activity job last said about itself, as get_activity_summary_status shows it: a phase
// ("waiting", "running", "error") and an optional message. One record per program, registered at start-up.
#pragma once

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

 private:
  mutable std::mutex mutex_;
  ActivityPhase current_;  // guarded by mutex_
};

}  // namespace tavrin::memory::recall
