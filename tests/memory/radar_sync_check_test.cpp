#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "memory/radar/todos/extraction_queue.hpp"
#include "memory/radar/todos/sync_check.hpp"

namespace tavrin::memory::radar::todos {
namespace {

namespace asio = boost::asio;

RadarServiceResult service(RadarService name, bool ok, std::uint32_t added, std::uint32_t updated) {
  return RadarServiceResult{.service = name,
                            .ok = ok,
                            .error = ok ? std::nullopt : std::optional<std::string>("down"),
                            .added = added,
                            .updated = updated};
}

TEST(RadarSyncStage, OutcomeFollowsTheServiceEntries) {
  struct Case {
    const char* name;
    RadarSyncReport report;
    std::optional<std::string> outcome;  // none: no stage event at all
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"nothing to sync", {.ok = true}, std::nullopt, std::nullopt},
      {"both fine", {.ok = true, .services = {service(RadarService::gmail, true, 2, 1), service(RadarService::calendar, true, 3, 4)}},
       "success", std::nullopt},
      {"gmail failed",
       {.ok = false, .error = "down", .services = {service(RadarService::gmail, false, 0, 0), service(RadarService::calendar, true, 3, 4)}},
       "partial", "down"},
      {"both failed",
       {.ok = false, .error = "down", .services = {service(RadarService::gmail, false, 0, 0), service(RadarService::calendar, false, 0, 0)}},
       "failure", "down"},
  };
  for (const Case& c : cases) {
    std::optional<SyncStageOutcome> stage = sync_stage_outcome(c.report);
    ASSERT_EQ(stage.has_value(), c.outcome.has_value()) << c.name;
    if (!stage) continue;
    EXPECT_EQ(stage->outcome, *c.outcome) << c.name;
    EXPECT_EQ(stage->failure, c.failure) << c.name;
  }
  const std::optional<SyncStageOutcome> both = sync_stage_outcome(cases[1].report);
  EXPECT_EQ(both->added, 5u);
  EXPECT_EQ(both->updated, 5u);
}

Task<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Requests made while a job runs leave one waiting job, the newest; a request under epochs that are no
// longer current, or after the queue closed, never runs.
TEST(RadarExtractionQueue, OneRunsAtATimeOnlyTheNewestWaitsAndStaleOrLateRequestsAreDropped) {
  auto scenario = []() -> Task<void> {
    const Executor executor = co_await asio::this_coro::executor;
    AccountEpochs current{1, 1};
    std::vector<std::uint64_t> ran;
    AsyncEvent first_started;
    AsyncEvent release_first;
    AsyncEvent second_done;
    auto queue = RadarExtractionQueue::make(
        executor,
        [&](AccountEpochs epochs) -> Task<void> {
          ran.push_back(epochs.calendar);
          if (ran.size() == 1) {
            first_started.set();
            (void)co_await release_first.wait();
          } else {
            second_done.set();
          }
        },
        [&] { return current; });

    queue->queue({1, 1});
    (void)co_await first_started.wait();
    for (std::uint64_t calendar : {2, 3, 4}) {
      current = {1, calendar};
      queue->queue(current);
    }
    queue->queue({1, 3});  // the account moved on since that sync
    release_first.set();
    (void)co_await second_done.wait();
    for (int i = 0; i < 3; ++i) co_await yield_once();
    EXPECT_EQ(ran, (std::vector<std::uint64_t>{1, 4}));

    co_await queue->close();
    queue->queue(current);
    for (int i = 0; i < 3; ++i) co_await yield_once();
    EXPECT_EQ(ran.size(), 2u);
  };
  run_current_thread(scenario());
}

// A job that throws ends its worker without a last look at the queue; the next request still runs.
TEST(RadarExtractionQueue, AJobThatThrowsDoesNotStopLaterRequests) {
  auto scenario = []() -> Task<void> {
    const Executor executor = co_await asio::this_coro::executor;
    std::vector<std::uint64_t> ran;
    auto queue = RadarExtractionQueue::make(
        executor,
        [&](AccountEpochs epochs) -> Task<void> {
          ran.push_back(epochs.gmail);
          if (ran.size() == 1) throw std::runtime_error("extraction blew up");
          co_return;
        },
        [] { return AccountEpochs{5, 5}; });
    queue->queue({5, 5});
    for (int i = 0; i < 5 && ran.empty(); ++i) co_await yield_once();
    for (int i = 0; i < 3; ++i) co_await yield_once();
    EXPECT_EQ(ran.size(), 1u);
    queue->queue({5, 5});
    for (int i = 0; i < 10 && ran.size() < 2; ++i) co_await yield_once();
    EXPECT_EQ(ran.size(), 2u);
    co_await queue->close();
  };
  run_current_thread(scenario());
}

TEST(RadarExtractionQueue, ClosingAbandonsTheRunningJobAndDropsTheWaitingOne) {
  auto scenario = []() -> Task<void> {
    const Executor executor = co_await asio::this_coro::executor;
    std::vector<std::uint64_t> ran;
    AsyncEvent started;
    AsyncEvent never;
    auto queue = RadarExtractionQueue::make(
        executor,
        [&](AccountEpochs epochs) -> Task<void> {
          ran.push_back(epochs.gmail);
          started.set();
          (void)co_await never.wait();
        },
        [] { return AccountEpochs{7, 7}; });
    queue->queue({7, 7});
    (void)co_await started.wait();
    queue->queue({7, 7});  // waits behind the running job
    co_await queue->close();
    for (int i = 0; i < 3; ++i) co_await yield_once();
    EXPECT_EQ(ran, std::vector<std::uint64_t>{7});
  };
  run_current_thread(scenario());
}

// A close that comes while a request is starting its worker waits for that worker: nothing of the
// extraction runs once the close has returned, even when the start ran the job on the queueing thread.
TEST(RadarExtractionQueue, CloseWaitsForTheWorkerARacingRequestStarts) {
  std::atomic<bool> close_returned = false;
  std::atomic<bool> ran_after_close = false;
  std::atomic<bool> ended = false;
  bool in_queue = false;  // read and written on the runtime's one thread only
  AsyncEvent entered;
  AsyncEvent release;
  AsyncEvent finished;
  AsyncEvent queued;
  AsyncEvent never;
  struct Ended {
    std::atomic<bool>* ended;
    AsyncEvent finished;
    ~Ended() {
      *ended = true;
      finished.set();
    }
  };
  Runtime runtime;
  runtime.start(1);
  auto queue = RadarExtractionQueue::make(
      runtime.executor(),
      [&](AccountEpochs) -> Task<void> {
        Ended mark{&ended, finished};
        const bool inside_queue = in_queue;
        entered.set();
        // Run by the start itself: hold the request there while the close runs.
        if (inside_queue) release.wait_blocking();
        if (close_returned) ran_after_close = true;
        (void)co_await never.wait();
      },
      [] { return AccountEpochs{1, 1}; });
  boost::asio::post(runtime.executor(), [&] {
    in_queue = true;
    queue->queue({1, 1});
    in_queue = false;
    queued.set();
  });
  entered.wait_blocking();
  run_current_thread(queue->close());
  const bool ended_at_close = ended;
  close_returned = true;
  release.set();
  queued.wait_blocking();
  finished.wait_blocking();
  runtime.stop();
  EXPECT_TRUE(ended_at_close);
  EXPECT_FALSE(ran_after_close);
}

}  // namespace
}  // namespace tavrin::memory::radar::todos
