// The threads of blocking work end with the runtime (or the run_current_thread) that handed the work out.
#include "core/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/eventually.hpp"
#include "support/rendezvous.hpp"
#include "support/scoped_env.hpp"

namespace tavrin {
namespace {

// The other threads still running once every one that was just joined has gone: the kernel may list a
// joined thread for a moment while it reaps it.
std::vector<std::string> threads_left() {
  std::vector<std::string> left;
  (void)test::eventually([&] { return (left = test::other_thread_names()).empty(); });
  return left;
}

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
  EXPECT_EQ(threads_left(), std::vector<std::string>{});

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
    EXPECT_EQ(threads_left(), std::vector<std::string>{});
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
  EXPECT_EQ(threads_left(), std::vector<std::string>{});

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
  EXPECT_EQ(threads_left(), std::vector<std::string>{});
}

// Blocking jobs that wait for each other, each on a thread of its own, and a count of the threads they ran
// on that have ended: a job leaves a mark on its thread, counted as the thread ends.
class BlockingBurst {
 public:
  // Runs `jobs` jobs on `runtime` at once; each holds its thread until release().
  void start(Runtime& runtime, int jobs) {
    for (int i = 0; i < jobs; ++i) {
      done_.emplace_back();
      returned_.push_back(done_.back().get_future());
      spawn(runtime.executor(), [](BlockingBurst& burst, std::promise<void>& done) -> Task<void> {
        auto job = [&burst] { burst.hold(); };
        co_await run_blocking(std::move(job));
        done.set_value();
      }(*this, done_.back()));
    }
    wait([&] { return held_ == jobs; }, "the jobs to hold their threads");
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Until every job has returned.
  void finish() {
    for (auto& returned : returned_) test::get_or_abandon(returned, "a job to return");
  }
  void wait_ended(int threads) { wait([&] { return ended_ >= threads; }, "the idle threads to end"); }

 private:
  struct Mark {
    BlockingBurst* burst = nullptr;
    ~Mark() {
      if (burst == nullptr) return;
      std::lock_guard lock(burst->mutex_);
      ++burst->ended_;
      burst->changed_.notify_all();
    }
  };

  void hold() {
    // Only a thread's own storage is destroyed as the thread ends, after the pool has let it go.
    thread_local Mark mark;
    std::unique_lock lock(mutex_);
    if (mark.burst == nullptr) mark.burst = this;
    ++held_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, test::kEventuallyLimit, [&] { return released_; })) ADD_FAILURE() << "never released";
  }
  template <class F>
  void wait(F condition, const char* what) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, test::kEventuallyLimit, condition)) {
      test::fail_waiting(what, test::kEventuallyLimit);
      test::abandon_test_program();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  int ended_ = 0;
  bool released_ = false;
  std::deque<std::promise<void>> done_;
  std::vector<std::future<void>> returned_;
};

int blocking_threads_running() {
  const std::vector<std::string> running = test::other_thread_names();
  return static_cast<int>(std::count(running.begin(), running.end(), "tavrin-blocking"));
}

int run_one_blocking(Runtime& runtime) {
  std::promise<int> value;
  spawn(runtime.executor(), [](std::promise<int>& value) -> Task<void> {
    value.set_value(co_await run_blocking([] { return 7; }));
  }(value));
  std::future<int> future = value.get_future();
  return test::get_or_abandon(future, "the blocking job");
}

// A burst starts blocking threads beyond the kept ones; those end once idle for their spell (none here, so
// the test waits for no time to pass), while the kept one stays.
TEST(RuntimeThreads, ThreadsBeyondTheKeptOnesEndOnceIdle) {
  RuntimeOptions options;
  options.blocking_threads_kept = 1;
  options.blocking_idle = std::chrono::milliseconds::zero();
  Runtime runtime(options);
  runtime.start(1);
  {
    BlockingBurst burst;
    burst.start(runtime, 3);
    EXPECT_EQ(blocking_threads_running(), 3);
    burst.release();
    burst.finish();
    burst.wait_ended(2);
    EXPECT_EQ(run_one_blocking(runtime), 7);
    // A job handed out before the kept thread waits again starts one more, which then ends in its place
    // or beside it: the pool settles at the kept one either way.
    EXPECT_TRUE(test::eventually([] { return blocking_threads_running() == 1; }));
    runtime.stop();
  }
  EXPECT_EQ(threads_left(), std::vector<std::string>{});

  // Work handed out as a thread retires still runs, and a stop while threads retire joins every one.
  for (int round = 0; round < 40; ++round) {
    runtime.start(1);
    BlockingBurst burst;
    burst.start(runtime, 2);
    burst.release();
    EXPECT_EQ(run_one_blocking(runtime), 7);
    burst.finish();
    if (round % 2 == 0) {
      EXPECT_EQ(run_one_blocking(runtime), 7);
    }
    runtime.stop();
    EXPECT_EQ(threads_left(), std::vector<std::string>{});
  }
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
