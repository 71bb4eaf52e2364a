// Waiting in a test for what another thread or process brings about.
//
//   EXPECT_TRUE(eventually([&] { return server.running(); }));
#pragma once

#include <chrono>
#include <thread>

namespace tavrin::test {

// Long enough for a process start under the sanitizers on a loaded two-core machine: the limit only ends
// a test that already fails, a passing one goes on as soon as its condition holds.
inline constexpr std::chrono::seconds kEventuallyLimit{120};

// Polls `condition` until it holds; false once `limit` passed without it.
template <class F>
bool eventually(F&& condition, std::chrono::steady_clock::duration limit = kEventuallyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace tavrin::test
