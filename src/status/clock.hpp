// The two clocks of the status code: wall-clock epoch milliseconds (cells, error confirmation) and the
// monotonic clock (cache ages). Tests set their own so that no test waits for a minute to pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tavrin::status {

using MonotonicTime = std::chrono::steady_clock::time_point;

// Unix milliseconds; a reading before the epoch counts as 0.
std::uint64_t status_now_ms();
MonotonicTime status_monotonic_now();

// Empty functions restore the real clocks.
void set_status_clocks_for_testing(std::function<std::uint64_t()> epoch_ms, std::function<MonotonicTime()> monotonic);

}  // namespace tavrin::status
