// The owner of threads outside the runtime: a finished thread joined at the next start, a stop that
// reaches a waiting body, and nothing left running once the owner has stopped them or gone.
#include "core/owned_threads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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

// A thread being joined may start another (an accept loop its worker): the stop reaches that one too.
TEST(OwnedThreads, AStopJoinsTheThreadsStartedWhileItJoins) {
  std::atomic<bool> late_stopped{false};
  OwnedThreads threads;
  ASSERT_TRUE(threads.start("owned-starter", [&](std::stop_token stop) {
    if (stop_wait(stop, std::chrono::hours(1))) return;
    ASSERT_TRUE(threads.start("owned-late", [&](std::stop_token late) {
      late_stopped.store(!stop_wait(late, std::chrono::hours(1)));
    }));
  }));
  threads.stop_all();
  EXPECT_TRUE(late_stopped.load()) << "the late thread was stopped and joined by the same stop";
  EXPECT_EQ(threads.size(), 0u);
}

// The last holder of an owner lets go on one of its threads: the owner stops and joins the others, and its
// heir takes that one, joining it at its own next start once it has ended, or at its stop.
TEST(OwnedThreads, AnOwnerThatEndsOnItsOwnThreadLeavesThatThreadToItsHeir) {
  auto heir = std::make_shared<OwnedThreads>();
  std::atomic<int> stopped{0};
  std::atomic<bool> handed{false};
  std::promise<void> let_go;
  {
    auto owner = std::make_shared<OwnedThreads>(heir);
    ASSERT_TRUE(owner->start("owned-waiter", [&](std::stop_token stop) {
      if (!stop_wait(stop, std::chrono::hours(1))) ++stopped;
    }));
    ASSERT_TRUE(owner->start("owned-last", [&, held = owner, go = let_go.get_future().share()](std::stop_token) mutable {
      go.wait();
      held.reset();  // the owner's end runs here
      handed.store(true);
    }));
    EXPECT_EQ(heir->size(), 0u);
  }
  let_go.set_value();
  ASSERT_TRUE(test::eventually([&] { return handed.load(); }));
  EXPECT_EQ(stopped.load(), 1) << "the owner stopped and joined the others as it ended";
  EXPECT_EQ(heir->size(), 1u) << "the heir holds the thread the owner ended on";
  ASSERT_TRUE(test::eventually([&] { return !thread_listed("owned-last"); }));
  ASSERT_TRUE(heir->start("owned-next", [&](std::stop_token stop) {
    if (!stop_wait(stop, std::chrono::hours(1))) ++stopped;
  }));
  EXPECT_EQ(heir->size(), 1u) << "the ended thread was joined by the heir's next start";
  heir->stop_all();
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_EQ(heir->size(), 0u);
}

}  // namespace
}  // namespace tavrin
