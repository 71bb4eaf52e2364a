#include "core/async_mutex.hpp"
#include "core/task_handle.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

Task<void> append_while_holding(AsyncMutexed<std::string>& text, char mark) {
  auto held = co_await text.lock();
  held->push_back(mark);
  co_await sleep_for(2ms);  // a plain mutex held here would block the other coroutines' thread
  held->push_back(mark);
}

TEST(AsyncMutexTest, HoldersNeverInterleaveAndWaitersGoInArrivalOrder) {
  AsyncMutexed<std::string> text;
  auto run_all = [&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    for (char mark : std::string("abcd")) {
      boost::asio::co_spawn(executor, append_while_holding(text, mark), boost::asio::detached);
    }
    // Each holder keeps the mutex across its sleeps; the text is whole once the last one let go.
    (void)co_await test::co_eventually([&] {
      auto held = text.try_lock();
      return held && (*held)->size() == 8;
    }, "the four holders");
  };
  run_current_thread(run_all());
  EXPECT_EQ(*text.lock_blocking(), "aabbccdd");
}

TEST(AsyncMutexTest, CancelledWaitLeavesTheMutexUsable) {
  AsyncMutex mutex;
  auto scenario = [&]() -> Task<void> {
    AsyncMutex::Lock first = co_await mutex.lock();
    auto wait_for_lock = [&]() -> Task<void> { (void)co_await mutex.lock(); };
    Status timed_out = co_await with_timeout(wait_for_lock(), 5ms);
    EXPECT_FALSE(timed_out);
    EXPECT_FALSE(mutex.try_lock());
    first.reset();
    // The abandoned waiter must not have been handed the mutex.
    EXPECT_TRUE(mutex.try_lock());
  };
  run_current_thread(scenario());
}

TEST(TaskHandleTest, AbortEndsTheTaskQuietlyAndJoinWaitsForIt) {
  std::vector<std::string> failures;
  Runtime runtime(
      RuntimeOptions{.task_errors = [&](std::string_view name, std::string_view) { failures.emplace_back(name); }});
  runtime.start(2);
  std::atomic<bool> unwound = false;
  struct SetOnExit {
    std::atomic<bool>* flag;
    ~SetOnExit() { *flag = true; }
  };
  auto serve = [&]() -> Task<void> {
    SetOnExit guard{&unwound};
    co_await sleep_for(60s);
  };
  TaskHandle handle = spawn_with_handle(runtime.executor(), serve(), "server");
  EXPECT_FALSE(handle.finished());
  handle.abort();
  handle.join_blocking();
  EXPECT_TRUE(handle.finished());
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(failures.empty());

  auto fails = []() -> Task<void> {
    co_await sleep_for(0ms);
    throw std::runtime_error("boom");
  };
  TaskHandle failing = spawn_with_handle(runtime.executor(), fails(), "failing");
  failing.join_blocking();
  EXPECT_EQ(failures, std::vector<std::string>{"failing"});
  EXPECT_EQ(failing.failure(), "boom");
  EXPECT_EQ(handle.failure(), "task was aborted");
  EXPECT_TRUE(TaskHandle().finished());
}

// The handle's owner may drop it the moment the join returns, on its own thread, while the runtime thread is
// still unwinding the finished coroutine: the state the coroutine's cancellation reaches into must outlive that.
TEST(TaskHandleTest, AHandleDroppedAsSoonAsItsTaskEndsLeavesTheUnwindingTaskItsState) {
  Runtime runtime;
  runtime.start(2);
  auto waits = []() -> Task<void> { co_await sleep_for(60s); };
  auto ends = []() -> Task<void> { co_await sleep_for(0ms); };
  for (int round = 0; round < 200; ++round) {
    TaskHandle aborted = spawn_with_handle(runtime.executor(), waits(), "waiting");
    aborted.abort();
    aborted.join_blocking();
    EXPECT_EQ(aborted.failure(), "task was aborted");
    aborted = TaskHandle();
    TaskHandle ended = spawn_with_handle(runtime.executor(), ends(), "ending");
    ended.join_blocking();
    EXPECT_EQ(ended.failure(), std::nullopt);
  }
}

// A writer waits for the readers in, and the readers that come after a waiting writer wait behind it. The
// steps go on once each waiter has queued (a waiter queues as its task starts, before it first suspends)
// and once the granted ones have run, never after a pause that a loaded machine could outlast.
TEST(AsyncSharedMutexTest, WriterWaitsForReadersAndHoldsBackLaterOnes) {
  AsyncSharedMutex gate;
  std::string order;
  int queued = 0;
  auto scenario = [&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    AsyncSharedMutex::Lock reader = co_await gate.lock_shared();
    auto write = [&]() -> Task<void> {
      ++queued;
      AsyncSharedMutex::Lock held = co_await gate.lock();
      order += "w";
    };
    auto late_read = [&]() -> Task<void> {
      ++queued;
      AsyncSharedMutex::Lock held = co_await gate.lock_shared();
      order += "r";
    };
    boost::asio::co_spawn(executor, write(), boost::asio::detached);
    boost::asio::co_spawn(executor, late_read(), boost::asio::detached);
    if (!co_await test::co_eventually([&] { return queued == 2; }, "the writer and the reader to queue")) co_return;
    EXPECT_EQ(order, "");
    EXPECT_FALSE(gate.try_lock_shared());
    reader.reset();
    if (!co_await test::co_eventually([&] { return order.size() == 2; }, "the writer and the reader")) co_return;
    EXPECT_EQ(order, "wr");

    // A writer whose wait is cancelled lets the readers behind it in. The cancellation is the test's own
    // word rather than a short time-out, which a loaded machine could let pass before the reader queued.
    AsyncSharedMutex::Lock again = co_await gate.lock_shared();
    CancelToken stop_writing;
    auto give_up_writing = [&]() -> Task<void> {
      auto wait_to_write = [&]() -> Task<void> { (void)co_await gate.lock(); };
      Status cancelled = co_await with_cancel(wait_to_write(), stop_writing);
      EXPECT_FALSE(cancelled);
    };
    boost::asio::co_spawn(executor, give_up_writing(), boost::asio::detached);
    // Readers get in beside `again` until the writer queues.
    if (!co_await test::co_eventually([&] { return !gate.try_lock_shared(); }, "the writer to queue")) co_return;
    boost::asio::co_spawn(executor, late_read(), boost::asio::detached);
    if (!co_await test::co_eventually([&] { return queued == 3; }, "the reader behind the writer to queue")) co_return;
    EXPECT_EQ(order, "wr");
    stop_writing.cancel();
    const bool reached = co_await test::co_eventually([&] { return order == "wrr"; }, "the reader behind the writer");
    EXPECT_TRUE(reached);
  };
  run_current_thread(scenario());
}

TEST(AsyncSemaphoreTest, PermitsComeBackWhenReleased) {
  AsyncSemaphore permits(2);
  auto first = permits.try_acquire();
  auto second = permits.try_acquire();
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(permits.try_acquire());
  first.reset();
  EXPECT_EQ(permits.available(), 1);
  EXPECT_TRUE(permits.try_acquire());
}

}  // namespace
}  // namespace tavrin
