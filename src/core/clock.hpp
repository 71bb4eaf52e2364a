// The two clocks the program reads: the wall clock (timestamps, expiry against stored Unix times) and
// the monotonic clock (ages and deadlines that must not jump with the wall clock). Owners take a Clock in
// their services record, so that a test moves time by hand instead of waiting for it.
//
//   const Clock& clock = real_clock();
//   std::uint64_t secs = unix_seconds(clock.system_now());
//   auto age = clock.monotonic_now() - stored_at;
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace tavrin {

using SystemTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;

// Both clocks read at one moment.
struct ClockReading {
  SystemTime wall;
  MonotonicTime mono;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime system_now() const = 0;
  virtual MonotonicTime monotonic_now() const = 0;
  ClockReading now() const { return {system_now(), monotonic_now()}; }
};

// The system's clocks; stateless, shared by every owner that does not get another.
const Clock& real_clock();
std::shared_ptr<const Clock> shared_real_clock();

// Whole Unix seconds and milliseconds of a wall-clock time; a time before 1970 counts as 0.
std::uint64_t unix_seconds(SystemTime time) noexcept;
std::uint64_t unix_millis(SystemTime time) noexcept;

}  // namespace tavrin
