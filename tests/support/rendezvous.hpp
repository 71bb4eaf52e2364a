// Shows that two pieces of work run at the same time: the first blocks its thread in hold() until the
// second calls release(). Were the two serialised (on one strand, say), release() could not run while
// hold() waits; hold() then gives up at a failure deadline and answers false, so such a test fails
// instead of hanging. A passing test never waits for the deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrin::test {

class Rendezvous {
 public:
  // Blocks the calling thread until release(); false when the deadline came first.
  bool hold(std::chrono::steady_clock::duration deadline = std::chrono::minutes(2)) {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, deadline, [this] { return released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Blocks until hold() has been entered; false when the deadline came first.
  bool wait_held(std::chrono::steady_clock::duration deadline = std::chrono::minutes(2)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [this] { return held_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace tavrin::test
