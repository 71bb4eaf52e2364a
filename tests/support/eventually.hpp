// Waiting in a test for what another thread, process or task brings about, with a limit that only ends a
// test that already fails: a passing one goes on as soon as its condition holds, and none waits for ctest
// to kill it.
//
//   EXPECT_TRUE(eventually([&] { return server.running(); }));                    // on a thread
//   if (!co_await co_eventually([&] { return done; }, "the writer to finish")) co_return;  // in a task
//   Answer answer = get_or_abandon(future, "the call's answer");
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.hpp"

namespace tavrin::test {

// Long enough for a process start under the sanitizers on a loaded two-core machine: the limit only ends a
// test that already fails, a passing one goes on as soon as its condition holds.
inline constexpr std::chrono::seconds kEventuallyLimit{120};

// Polls `condition` until it holds; false once `limit` passed without it. Between looks it pauses 5 ms, or
// as long as the last look took when that was longer: a look that starts a program (a bridge command, a
// sanitized process) would otherwise keep a core busy for the whole wait, taking it from the programs
// that bring the condition about.
template <class F>
bool eventually(F&& condition, std::chrono::steady_clock::duration limit = kEventuallyLimit) {
  auto looked = std::chrono::steady_clock::now();
  const auto deadline = looked + limit;
  while (looked < deadline) {
    if (condition()) return true;
    const auto done = std::chrono::steady_clock::now();
    const auto pause = std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(5), done - looked);
    std::this_thread::sleep_for(pause);
    looked = done + pause;
  }
  return condition();
}

// Records that the test gave up waiting for `what`, at the place that waited.
inline void fail_waiting(std::string_view what, std::chrono::steady_clock::duration limit,
                         std::source_location where = std::source_location::current()) {
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << "gave up waiting for " << what << " after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(limit).count() << " ms";
}

// The same inside a task: between polls the task sleeps, so the tasks it waits for run meanwhile. Once
// `limit` passed without the condition, the test fails saying what it waited for, and the answer is false.
template <class F>
Task<bool> co_eventually(F condition, std::string what, std::chrono::steady_clock::duration limit = kEventuallyLimit,
                         std::source_location where = std::source_location::current()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      fail_waiting(what, limit, where);
      co_return false;
    }
    co_await sleep_for(std::chrono::milliseconds(1));
  }
  co_return true;
}

// Ends the test program at once, its failure already recorded: for a wait that ran out while what it
// waited for still holds the test's state (a task, a thread), where going on could only hang or read
// memory the test has let go.
[[noreturn]] inline void abandon_test_program() {
  std::fflush(nullptr);
  std::_Exit(1);
}

// The future's value; when none came within `limit`, the test fails saying what it waited for and the
// program ends (what would set the value still holds the test's state).
template <class T>
T get_or_abandon(std::future<T>& future, std::string_view what,
                 std::chrono::steady_clock::duration limit = kEventuallyLimit,
                 std::source_location where = std::source_location::current()) {
  if (future.wait_for(limit) != std::future_status::ready) {
    fail_waiting(what, limit, where);
    abandon_test_program();
  }
  return future.get();
}

}  // namespace tavrin::test
