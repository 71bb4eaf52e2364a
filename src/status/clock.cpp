#include "status/clock.hpp"

#include <mutex>

namespace tavrin::status {
namespace {

std::mutex g_clock_mutex;
std::function<std::uint64_t()> g_epoch_ms;      // guarded by g_clock_mutex
std::function<MonotonicTime()> g_monotonic;     // guarded by g_clock_mutex

}  // namespace

std::uint64_t status_now_ms() {
  {
    std::lock_guard lock(g_clock_mutex);
    if (g_epoch_ms) return g_epoch_ms();
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

MonotonicTime status_monotonic_now() {
  {
    std::lock_guard lock(g_clock_mutex);
    if (g_monotonic) return g_monotonic();
  }
  return std::chrono::steady_clock::now();
}

void set_status_clocks_for_testing(std::function<std::uint64_t()> epoch_ms, std::function<MonotonicTime()> monotonic) {
  std::lock_guard lock(g_clock_mutex);
  g_epoch_ms = std::move(epoch_ms);
  g_monotonic = std::move(monotonic);
}

}  // namespace tavrin::status
