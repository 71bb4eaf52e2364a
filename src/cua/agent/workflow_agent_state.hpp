// What one synthesis run shares with its loops and its caller: the optional observer that receives
// every progress text on the run's thread, and the review warnings behind a lock (emptied when a run
// starts, read by the caller once it ends).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cua/agent/review_warning.hpp"

namespace tavrin::cua {

class WorkflowAgentState {
 public:
  std::function<void(const std::string&)> observer;  // may be empty; set before the run

  void push_warning(ReviewWarning warning) {
    std::lock_guard lock(mutex_);
    warnings_.push_back(std::move(warning));
  }
  std::vector<ReviewWarning> warnings() const {
    std::lock_guard lock(mutex_);
    return warnings_;
  }
  void clear_warnings() {
    std::lock_guard lock(mutex_);
    warnings_.clear();
  }
  void say(const std::string& text) const {
    if (observer) observer(text);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ReviewWarning> warnings_;  // guarded by mutex_
};

inline void push_review_warning(WorkflowAgentState& context, ReviewWarning warning) { context.push_warning(std::move(warning)); }

}  // namespace tavrin::cua
