// The threads of blocking work end with the runtime (or the run_current_thread) that handed the work out.
#include "core/runtime.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/rendezvous.hpp"
#include "support/scoped_env.hpp"

namespace tavrin {
namespace {

// Blocking work runs on threads of the context that handed it out, and none outlives it: a program may
// change its environment again once its runtimes have ended. A file of its own, so that no other test's
// process-wide runtime runs beside it.
TEST(RuntimeThreads, BlockingWorkLeavesNoThreadBehindItsContext) {
  // A job that waits for a later one gets a thread of its own for the later one.
  test::Rendezvous meeting;
  const bool met = run_current_thread([](test::Rendezvous& meeting) -> Task<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto holding = [&meeting] { return meeting.hold(); };
    auto releasing = [&meeting] {
      EXPECT_TRUE(meeting.wait_held());
      meeting.release();
    };
    auto both = run_blocking(std::move(holding)) && run_blocking(std::move(releasing));
    co_return co_await std::move(both);
  }(meeting));
  EXPECT_TRUE(met);
  EXPECT_EQ(test::other_thread_names(), std::vector<std::string>{});

  // A runtime's are joined by its stop, with its lanes; a restart starts them again.
  Runtime runtime;
  for (int round = 0; round < 2; ++round) {
    runtime.start(1, 1);
    std::promise<int> value;
    spawn(runtime.executor(), [](std::promise<int>& value) -> Task<void> {
      value.set_value(co_await run_blocking([] { return 7; }));
    }(value));
    EXPECT_EQ(value.get_future().get(), 7);
    const std::vector<std::string> running = test::other_thread_names();
    EXPECT_EQ(std::count(running.begin(), running.end(), "tavrin-blocking"), 1);
    runtime.stop();
    EXPECT_EQ(test::other_thread_names(), std::vector<std::string>{});
  }
}

// A stop from one of the runtime's own threads, a handler's or a blocking job's, joins the others at once
// and leaves its own, which ends as the work returns, to the next stop.
TEST(RuntimeThreads, AStopFromItsOwnThreadLeavesThatThreadToTheNextStop) {
  Runtime runtime;
  runtime.start(2);
  std::promise<bool> from_handler;
  boost::asio::post(runtime.executor(), [&] {
    runtime.stop();
    from_handler.set_value(runtime.running());
  });
  EXPECT_FALSE(from_handler.get_future().get());
  runtime.stop();
  EXPECT_EQ(test::other_thread_names(), std::vector<std::string>{});

  runtime.start(1);
  std::promise<void> from_blocking;
  spawn(runtime.executor(), [](Runtime& runtime, std::promise<void>& done) -> Task<void> {
    co_await run_blocking([&] {
      runtime.stop();
      done.set_value();
    });
  }(runtime, from_blocking));
  from_blocking.get_future().wait();
  runtime.stop();
  EXPECT_EQ(test::other_thread_names(), std::vector<std::string>{});
}

// The check that rests on it: a variable set or restored while another thread runs fails the test.
TEST(RuntimeThreads, AScopedEnvFailsWhileAnotherThreadRuns) {
  { test::ScopedEnv alone("TAVRIN_THREADS_PROBE", "1"); }
  Runtime runtime;
  runtime.start(1);
  std::unique_ptr<test::ScopedEnv> beside;
  EXPECT_NONFATAL_FAILURE(
      beside = std::make_unique<test::ScopedEnv>("TAVRIN_THREADS_PROBE", "2"),
      "TAVRIN_THREADS_PROBE set while 1 other threads run");
  runtime.stop();
  beside.reset();  // alone again
  auto set_alone = std::make_unique<test::ScopedEnv>("TAVRIN_THREADS_PROBE", "3");
  runtime.start(1);
  EXPECT_NONFATAL_FAILURE(set_alone.reset(), "TAVRIN_THREADS_PROBE restored while 1 other threads run");
  runtime.stop();
}

}  // namespace
}  // namespace tavrin
