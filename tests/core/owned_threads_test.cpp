// The owner of threads outside the runtime: a finished thread joined at the next start, a stop that
// reaches a waiting body, and nothing left running once the owner has stopped them or gone.
#include "core/owned_threads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

bool thread_listed(const std::string& name) {
  const std::vector<std::string> names = test::other_thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(OwnedThreads, JoinsTheFinishedAtTheNextStartAndStopsTheWaitingAtTheEnd) {
  std::atomic<int> stopped{0};
  std::atomic<bool> quick_done{false};
  {
    OwnedThreads threads;
    ASSERT_TRUE(threads.start("owned-quick", [&](std::stop_token) { quick_done.store(true); }));
    // Gone from the process: it has marked itself finished, and only its join is left.
    ASSERT_TRUE(test::eventually([&] { return quick_done.load() && !thread_listed("owned-quick"); }));
    // An hour's wait, twice: only the stop ends them.
    for (const char* name : {"owned-wait-1", "owned-wait-2"}) {
      ASSERT_TRUE(threads.start(name, [&](std::stop_token stop) {
        if (!stop_wait(stop, std::chrono::hours(1))) ++stopped;
      }));
    }
    EXPECT_EQ(threads.size(), 2u) << "the finished one was joined by the next start";
    ASSERT_TRUE(test::eventually([&] { return thread_listed("owned-wait-1") && thread_listed("owned-wait-2"); }));
    threads.stop_all();
    EXPECT_EQ(stopped.load(), 2);
    EXPECT_EQ(threads.size(), 0u);
    // Started again after a stop, and left to the destructor.
    ASSERT_TRUE(threads.start("owned-wait-3", [&](std::stop_token stop) {
      if (!stop_wait(stop, std::chrono::hours(1))) ++stopped;
    }));
  }
  EXPECT_EQ(stopped.load(), 3) << "the destructor stops and joins";
  EXPECT_TRUE(stop_wait(std::stop_token{}, 0ms)) << "a wait without a stop runs out";
  for (const char* name : {"owned-quick", "owned-wait-1", "owned-wait-2", "owned-wait-3"}) {
    EXPECT_TRUE(test::eventually([&] { return !thread_listed(name); }, 1s)) << name;
  }
}

// A body that stops its own owner: the others are stopped and joined, and it stays listed until the owner
// joins it from another thread.
TEST(OwnedThreads, ABodyThatStopsItsOwnOwnerIsJoinedLaterFromAnotherThread) {
  std::atomic<int> stopped{0};
  std::atomic<bool> told_to_stop{false};
  {
    OwnedThreads threads;
    ASSERT_TRUE(threads.start("owned-waiter", [&](std::stop_token stop) {
      if (!stop_wait(stop, std::chrono::hours(1))) ++stopped;
    }));
    ASSERT_TRUE(threads.start("owned-stopper", [&](std::stop_token stop) {
      threads.stop_all();
      told_to_stop.store(stop.stop_requested());
    }));
    ASSERT_TRUE(test::eventually([&] { return told_to_stop.load(); }));
    EXPECT_EQ(stopped.load(), 1) << "the waiter was stopped and joined";
    EXPECT_EQ(threads.size(), 1u) << "the stopper is left for a later join";
  }
  EXPECT_TRUE(test::eventually([&] { return !thread_listed("owned-stopper"); }, 1s));
}

}  // namespace
}  // namespace tavrin
