// A clock that stands still until the test moves it: both readings advance together, and the wall clock
// can also be set on its own (a clock change, a skew). Safe to read from other threads.
//
//   auto clock = std::make_shared<test::ManualClock>();
//   StatusState state({.clock = clock});
//   clock->advance(std::chrono::seconds(21));
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/clock.hpp"

namespace tavrin::test {

class ManualClock final : public Clock {
 public:
  // Starts at the real clocks' current readings unless told otherwise.
  ManualClock() : ManualClock(std::chrono::system_clock::now()) {}
  explicit ManualClock(SystemTime wall, MonotonicTime mono = std::chrono::steady_clock::now())
      : wall_(wall), mono_(mono) {}

  // At `secs` whole Unix seconds (or `ms` milliseconds) on the wall clock.
  static SystemTime at_unix_seconds(std::uint64_t secs) {
    return SystemTime(std::chrono::seconds(static_cast<std::int64_t>(secs)));
  }
  static SystemTime at_unix_millis(std::uint64_t ms) {
    return SystemTime(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
  }

  SystemTime system_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  MonotonicTime monotonic_now() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }

  // Both clocks move forward by `by`.
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> by) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<SystemTime::duration>(by);
    mono_ += std::chrono::duration_cast<MonotonicTime::duration>(by);
  }
  // The wall clock alone, as when the user changes the time; the monotonic clock keeps its reading.
  void set_system(SystemTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }

 private:
  mutable std::mutex mutex_;
  SystemTime wall_;     // guarded by mutex_
  MonotonicTime mono_;  // guarded by mutex_
};

}  // namespace tavrin::test
