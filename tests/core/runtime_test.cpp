#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "core/runtime_lane.hpp"
#include "core/runtime_stop.hpp"
#include "core/signal_race.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/rendezvous.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

Task<int> sleep_then(std::chrono::milliseconds delay, int value) {
  co_await sleep_for(delay);
  co_return value;
}

Task<Result<int>> failing_result() {
  co_return std::unexpected(Error("inner failure", "inner"));
}

TEST(RuntimeTest, OnlyALaneOrAStrandOfOneCountsAsALane) {
  const Executor pool = Runtime::global().executor();
  const Executor lane = Runtime::connection_executor(pool);
  EXPECT_TRUE(runs_on_runtime_lane(lane));
  EXPECT_TRUE(runs_on_runtime_lane(boost::asio::make_strand(lane)));
  EXPECT_FALSE(runs_on_runtime_lane(pool));
  EXPECT_FALSE(runs_on_runtime_lane(make_own_strand(pool)));
  Runtime own;
  own.start(1);
  EXPECT_FALSE(runs_on_runtime_lane(own.executor()));
  const bool current_thread = run_current_thread([]() -> Task<bool> {
    co_return runs_on_runtime_lane(co_await boost::asio::this_coro::executor);
  }());
  EXPECT_FALSE(current_thread);
}

TEST(RuntimeTest, RunCurrentThreadReturnsValueAndRethrows) {
  EXPECT_EQ(run_current_thread(sleep_then(0ms, 7)), 7);
  auto throws = []() -> Task<void> {
    co_await sleep_for(0ms);
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(run_current_thread(throws()), std::runtime_error);
}

TEST(RuntimeTest, BlockOnWaitsForTheTaskOnTheRuntimeFromOutsideIt) {
  Runtime runtime;
  runtime.start(1);
  const auto caller = std::this_thread::get_id();
  auto where = [caller]() -> Task<bool> {
    co_await sleep_for(0ms);
    co_return std::this_thread::get_id() != caller;
  };
  EXPECT_TRUE(block_on(runtime.executor(), where(), "test value"));
  bool ran = false;
  auto mark = [&ran]() -> Task<void> {
    co_await sleep_for(0ms);
    ran = true;
  };
  block_on(runtime.executor(), mark(), "test void");
  EXPECT_TRUE(ran);
  runtime.stop();
}

TEST(RuntimeTest, WithTimeoutExpiresAsTimeoutAndPassesResultsThrough) {
  // The slow task would sleep for a minute; the timeout must cancel it rather than wait.
  Result<int> slow = run_current_thread(with_timeout(sleep_then(60s, 1), 20ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code(), "timeout");

  Result<int> fast = run_current_thread(with_timeout(sleep_then(1ms, 5), 10s));
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, 5);

  // A task that already yields Result<T> keeps its own error rather than being wrapped twice.
  Result<int> inner = run_current_thread(with_timeout(failing_result(), 10s));
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().code(), "inner");
}

TEST(RuntimeTest, CancelTokenAbortsAwaitFromAnotherThread) {
  CancelToken token;
  std::jthread canceller([token] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  Result<int> result = run_current_thread(with_cancel(sleep_then(60s, 1), token));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "cancelled");

  // Already cancelled: the task never starts.
  bool started = false;
  auto marks = [&]() -> Task<void> {
    started = true;
    co_return;
  };
  Status early = run_current_thread(with_cancel(marks(), token));
  ASSERT_FALSE(early);
  EXPECT_FALSE(started);

  EXPECT_TRUE(run_current_thread(with_cancel(sleep_then(1ms, 3), CancelToken())).has_value());
}

// A guarded task that throws ends its race with its own exception at once: it is neither a time-out nor a
// wait for a cancel that never comes (the 10 s and the token here are only ever the losers).
TEST(RuntimeTest, AGuardedTaskThatThrowsEndsTheRaceWithItsException) {
  auto throws = []() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  };
  EXPECT_THROW((void)run_current_thread(with_timeout(throws(), 10s)), std::runtime_error);
  EXPECT_THROW((void)run_current_thread(with_timeout(with_cancel(throws(), CancelToken()), 10s)), std::runtime_error);
}

// A time-out cancelled from outside ends its caller as the cancellation does, not as a time-out its caller
// would go on from; a task that wins ends its deadline without it.
TEST(RuntimeTest, AWithTimeoutCancelledFromOutsideDoesNotReadAsATimeout) {
  CancelToken token;
  AsyncEvent sleeping;
  bool went_on = false;
  auto guarded = [&]() -> Task<void> {
    auto sleeps = [&]() -> Task<void> {
      sleeping.set();
      co_await sleep_for(1h);
    };
    (void)co_await with_timeout(sleeps(), 1h);
    went_on = true;
  };
  auto canceller = [&]() -> Task<void> {
    (void)co_await sleeping.wait();
    token.cancel();
  };
  auto both = [&]() -> Task<Status> {
    spawn(co_await boost::asio::this_coro::executor, canceller());
    co_return co_await with_cancel(guarded(), token);
  };
  Status result = run_current_thread(both());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "cancelled");
  EXPECT_FALSE(went_on);

  // Won by the task, many times over: each deadline ends without holding anything up.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(run_current_thread(with_timeout(sleep_then(0ms, 7), 1h)));
}

TEST(RuntimeTest, AsyncEventKeepsEarlySetAndWakesFromOtherThread) {
  AsyncEvent event;
  event.set();  // before anyone waits: must not be lost
  auto wait_twice = [](AsyncEvent event) -> Task<int> {
    int woken = 0;
    if (co_await event.wait()) ++woken;
    std::jthread setter([event] {
      std::this_thread::sleep_for(5ms);
      event.set();
    });
    if (co_await event.wait()) ++woken;
    co_return woken;
  };
  EXPECT_EQ(run_current_thread(wait_twice(event)), 2);

  // An unset event under a timeout: the wait is cancelled, not left dangling.
  Status timed_out = run_current_thread(with_timeout(event.wait(), 10ms));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code(), "timeout");
  // The cancelled waiter is gone: a later set reaches the next waiter.
  event.set();
  EXPECT_TRUE(run_current_thread(event.wait()));
}

TEST(RuntimeTest, RunBlockingLeavesRuntimeThreadFree) {
  Runtime runtime;
  runtime.start(1);  // one thread: if blocking work ran on it, the timer below could never fire
  std::promise<void> timer_fired;
  auto released = timer_fired.get_future().share();

  auto blocking = [released]() -> Task<bool> {
    auto wait_for_timer = [released] { return released.wait_for(5s) == std::future_status::ready; };
    co_return co_await run_blocking(std::move(wait_for_timer));
  };
  auto ticker = [&timer_fired]() -> Task<void> {
    co_await sleep_for(5ms);
    timer_fired.set_value();
  };

  std::promise<bool> outcome;
  spawn(runtime.executor(), [](auto blocking, std::promise<bool>& outcome) -> Task<void> {
    outcome.set_value(co_await blocking());
  }(blocking, outcome));
  spawn(runtime.executor(), ticker());
  EXPECT_TRUE(outcome.get_future().get());
  runtime.stop();
}

TEST(RuntimeTest, OwnStrandsRunBesideTheStrandTheyAreMadeOn) {
  Runtime runtime;
  runtime.start(2);
  const Executor outer = boost::asio::make_strand(runtime.executor());
  const Executor nested = boost::asio::make_strand(boost::asio::make_strand(outer));
  EXPECT_TRUE(pool_executor(nested) == runtime.executor());
  EXPECT_TRUE(pool_executor(runtime.executor()) == runtime.executor());

  // Work on a strand made from `outer` by make_own_strand runs while `outer` is busy; on a strand
  // nested on `outer` it would wait for it, and the holder would reach its deadline.
  test::Rendezvous meeting;
  std::promise<bool> released;
  boost::asio::post(outer, [&] { released.set_value(meeting.hold()); });
  ASSERT_TRUE(meeting.wait_held());
  boost::asio::post(make_own_strand(outer), [&] { meeting.release(); });
  EXPECT_TRUE(released.get_future().get());
  runtime.stop();
}

TEST(RuntimeTest, RunBlockingCarriesValueAndException) {
  EXPECT_EQ(run_current_thread(run_blocking([] { return std::string("done"); })), "done");
  EXPECT_THROW(run_current_thread(run_blocking([]() -> int { throw std::runtime_error("fail"); })),
               std::runtime_error);
}

// The blocking pool's thread hands the result back to a strand of a context that ends as soon as the
// result arrives; nothing of the strand may be left on the pool's thread to outlive the context.
TEST(RuntimeTest, BlockingWorkReturningToAStrandLeavesNothingBehindOnThePoolThread) {
  for (int round = 0; round < 300; ++round) {
    const int value = run_current_thread([]() -> Task<int> {
      const Executor strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
      auto on_strand = []() -> Task<int> { co_return co_await run_blocking([] { return 7; }); };
      co_return co_await boost::asio::co_spawn(strand, on_strand(), boost::asio::use_awaitable);
    }());
    ASSERT_EQ(value, 7);
  }
}

// Ends on whichever pool thread picks it up next.
Task<int> hop_once() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return 1;
}

Task<void> hop_void() { (void)co_await hop_once(); }

Task<void> timed_hop() { (void)co_await with_timeout(hop_once(), 10s); }

Task<void> race_on_the_pool(std::atomic<int>* finished, int total, std::promise<void>* all_done) {
  using namespace boost::asio::experimental::awaitable_operators;
  Result<int> timed = co_await with_timeout(hop_once(), 10s);
  const CancelToken never;
  Result<int> watched = co_await with_cancel(hop_once(), never);
  EXPECT_TRUE(timed && watched);
  // The inner race registers with a cancellation slot of the outer one, whose other branch ends meanwhile.
  (void)co_await (timed_hop() || hop_void());
  if (finished->fetch_add(1) + 1 == total) all_done->set_value();
}

// Time-outs and cancel watches raced straight on the pool's own executor: their branches end on other
// threads while the race is still being set up. Nothing of the caller may be freed under the set-up.
TEST(RuntimeTest, RacesOnThePoolItselfFinishWhileTheyAreStillBeingSetUp) {
  Runtime runtime;
  runtime.start(4);
  constexpr int kRaces = 4000;
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int i = 0; i < kRaces; ++i) spawn(runtime.executor(), race_on_the_pool(&finished, kRaces, &all_done));
  all_done.get_future().wait();
  runtime.stop();
}

// The task fires the signal from a blocking thread and answers: both branches end by themselves, on
// other threads.
Task<void> unless_fired_on_the_pool(std::atomic<int>* finished, int total, std::promise<void>* all_done) {
  const CancellationSignal signal;
  auto fire_and_answer = [signal] {
    signal.fire();
    return 1;
  };
  std::optional<int> answer = co_await unless_fired(run_blocking(std::move(fire_and_answer)), signal);
  EXPECT_FALSE(answer.has_value());
  if (finished->fetch_add(1) + 1 == total) all_done->set_value();
}

// A task raced against a signal straight on the pool's own executor, as a desktop command's waits are: both
// can end on other threads while the race is still being set up.
TEST(RuntimeTest, ASignalRaceOnThePoolFinishesWhileItIsStillBeingSetUp) {
  Runtime runtime;
  runtime.start(4);
  constexpr int kRaces = 4000;
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int i = 0; i < kRaces; ++i) spawn(runtime.executor(), unless_fired_on_the_pool(&finished, kRaces, &all_done));
  all_done.get_future().wait();
  runtime.stop();
}

// An operation that ends when the test says so, or when cancelled.
struct HeldOperation {
  std::function<void()>* finish;
  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
    *finish = [held] {
      if (*held) std::move (**held)();
      held->reset();
    };
    slot.assign([finish = *finish](boost::asio::cancellation_type) { finish(); });
  }
};

// A cancellation handed to a task on another executor arrives there just after the task ended on its own,
// and after the caller resumed and let its cancellation slot go. Both contexts run by hand on this thread,
// so the order is fixed; each poll ends with what it freed given back, for the sanitizer to see a late use.
TEST(RuntimeTest, ACancellationArrivingAfterTheTaskEndedOnAnotherExecutorIsHarmless) {
  boost::asio::io_context callers;
  boost::asio::io_context others;
  std::function<void()> finish;
  auto outer = std::make_unique<boost::asio::cancellation_signal>();
  bool ended = false;
  auto task = [&]() -> Task<void> {
    HeldOperation held{&finish};
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(std::move(held),
                                                                                         boost::asio::use_awaitable);
  };
  auto caller = [&]() -> Task<void> { co_await await_on(Executor(others.get_executor()), task()); };
  boost::asio::co_spawn(callers, caller(),
                        boost::asio::bind_cancellation_slot(outer->slot(), [&](std::exception_ptr) { ended = true; }));
  callers.poll();
  others.poll();
  ASSERT_TRUE(finish);
  boost::asio::post(others, finish);                       // the task's own end, queued first
  outer->emit(boost::asio::cancellation_type::terminal);  // then the caller's cancellation
  callers.restart();
  callers.poll();  // the caller takes it and hands it to the task's executor
  others.restart();
  others.run_one();  // the task ends
  callers.restart();
  callers.poll();  // the caller resumes and ends
  ASSERT_TRUE(ended);
  others.restart();
  others.poll();  // the hand-over arrives
}

TEST(RuntimeTest, ExceptionEscapingSpawnedTaskIsReported) {
  std::promise<std::pair<std::string, std::string>> reported;
  Runtime runtime(RuntimeOptions{.task_errors = [&](std::string_view name, std::string_view what) {
    reported.set_value({std::string(name), std::string(what)});
  }});
  runtime.start(2);
  spawn(
      runtime.executor(),
      []() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("disk on fire");
      }(),
      "indexer");
  auto future = reported.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto [name, what] = future.get();
  EXPECT_EQ(name, "indexer");
  EXPECT_EQ(what, "disk on fire");
  runtime.stop();
}

// A stop that blocking work holds up can be given up on, and still ends once that work returns.
TEST(RuntimeTest, AStopHeldUpByBlockingWorkCanBeWaitedForWithALimit) {
  Runtime runtime;
  runtime.start(1);
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto stuck = [&started, released] {
    started.set_value();
    released.wait();
  };
  spawn(runtime.executor(), [](auto stuck) -> Task<void> { co_await run_blocking(std::move(stuck)); }(stuck));
  started.get_future().wait();
  {
    RuntimeStop stopping(runtime);
    EXPECT_FALSE(stopping.wait_for(0ms));
    release.set_value();
    EXPECT_TRUE(stopping.wait_for(1h));
  }
  EXPECT_FALSE(runtime.running());

  runtime.start(1);
  RuntimeStop idle(runtime);
  EXPECT_TRUE(idle.wait_for(1h));
}

// A process that is done does not hang on a stop held up past its limit: it says so and ends with its
// code; a stop that ends in time returns without giving up.
TEST(RuntimeTest, StopOrExitEndsTheProcessWhenTheStopOutlastsItsLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto held_up = [] {
    Runtime runtime;
    runtime.start(1);
    auto never = std::make_shared<std::promise<void>>();
    spawn(runtime.executor(), [](auto stuck) -> Task<void> { co_await run_blocking(std::move(stuck)); }(
                                  [released = never->get_future().share()] { released.wait(); }));
    stop_or_exit([&runtime] { runtime.stop(); }, 0ms, 7, [] { std::fputs("gave up waiting\n", stderr); });
  };
  EXPECT_EXIT(held_up(), ::testing::ExitedWithCode(7), "gave up waiting");

  bool stopped = false;
  bool gave_up = false;
  stop_or_exit([&stopped] { stopped = true; }, 1h, 7, [&gave_up] { gave_up = true; });
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(gave_up);
}

TEST(RuntimeTest, StopJoinsAndRuntimeCanRestart) {
  Runtime runtime;
  runtime.start(2);
  EXPECT_TRUE(runtime.running());
  runtime.stop();
  EXPECT_FALSE(runtime.running());
  runtime.start(1);
  std::promise<int> value;
  spawn(runtime.executor(), [](std::promise<int>& value) -> Task<void> {
    value.set_value(co_await sleep_then(1ms, 9));
  }(value));
  EXPECT_EQ(value.get_future().get(), 9);
  runtime.stop();
}

}  // namespace
}  // namespace tavrin
