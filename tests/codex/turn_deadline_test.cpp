#include <gtest/gtest.h>

#include "codex/run.hpp"

namespace tavrin::codex {
namespace {

using namespace std::chrono_literals;

// A turn that ends as soon as its run is stopped, like a runtime that honours the interrupt.
Task<TurnResult> turn_honouring_stop(std::shared_ptr<ThreadRunGuard> guard) {
  CancelToken stop = run_cancel_token(*guard);
  AsyncEvent never;
  Task<Result<void>> waiting = with_cancel(never.wait(), stop);
  (void)co_await std::move(waiting);
  co_return turn::TurnOutcome{.status = turn::TurnStatus::interrupted};
}

struct HungTurn {
  std::shared_ptr<bool> unwound = std::make_shared<bool>(false);
  GuardedTurn turn() const {
    return [unwound = unwound](std::shared_ptr<ThreadRunGuard>) -> Task<TurnResult> {
      struct Cleanup {
        std::shared_ptr<bool> flag;
        ~Cleanup() { *flag = true; }
      } cleanup{unwound};
      AsyncEvent never;
      (void)co_await never.wait();  // ends only when the race abandons the turn
      co_return turn::TurnOutcome{};
    };
  }
};

RuntimeStop stop_reporting(std::shared_ptr<int> calls, Status outcome) {
  return [calls, outcome]() -> Task<Status> {
    ++*calls;
    co_return outcome;
  };
}

TEST(TurnDeadline, TheTurnsOwnResultAndTheBusyRefusal) {
  RunRegistry registry;
  auto quick = [](std::shared_ptr<ThreadRunGuard>) -> Task<TurnResult> { co_return turn::TurnOutcome{.text = "done"}; };
  auto result = run_current_thread(
      run_turn_with_deadline(registry, "chat", quick, kChannelTurnDeadline, CancelToken{}, nullptr));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "done");
  EXPECT_FALSE(registry.has_run("chat")) << "the run is released";

  auto held = begin_thread_run(registry, "chat");
  ASSERT_TRUE(held);
  auto busy = run_current_thread(
      run_turn_with_deadline(registry, "chat", quick, kChannelTurnDeadline, CancelToken{}, nullptr));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), kRunBusyText);
}

TEST(TurnDeadline, CallerSignalWinsOverACompletedTurn) {
  RunRegistry registry;
  CancelToken cancel;
  cancel.cancel();
  auto quick = [](std::shared_ptr<ThreadRunGuard>) -> Task<TurnResult> { co_return turn::TurnOutcome{.text = "done"}; };
  auto result = run_current_thread(run_turn_with_deadline(registry, "chat", quick, kChannelTurnDeadline, cancel, nullptr));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the turn was cancelled");
  EXPECT_FALSE(registry.has_run("chat"));
}

TEST(TurnDeadline, DeadlineInterruptsATurnThatThenWindsDown) {
  RunRegistry registry;
  auto stops = std::make_shared<int>(0);
  auto result = run_current_thread(run_turn_with_deadline(registry, "chat", turn_honouring_stop, kChannelTurnDeadline,
                                                          CancelToken{}, stop_reporting(stops, {}),
                                                          {.deadline_cap = 1ms, .wind_down = 1h}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the turn timed out after 300 seconds");
  EXPECT_EQ(*stops, 0) << "the runtime keeps running";
  EXPECT_FALSE(registry.has_run("chat"));
}

// A turn bound to the runtime that ends at its stop, while the interrupt sent to the runtime gets no answer.
Task<TurnResult> bound_turn_honouring_stop(std::shared_ptr<ThreadRunGuard> guard) {
  TurnBinding binding;
  binding.thread_id = "t";
  binding.turn_id = "u";
  EXPECT_FALSE(bind_run_turn_now(*guard, std::move(binding))) << "not stopped yet";
  co_return co_await turn_honouring_stop(std::move(guard));
}

Task<void> wind_down_past_an_unanswered_interrupt(RunRegistry registry, CancelToken release, std::shared_ptr<bool> held) {
  registry.set_interrupt_sender([release, held](const TurnBinding&) -> Task<Status> {
    std::shared_ptr<void> holding(nullptr, [held](void*) { *held = false; });
    *held = true;
    AsyncEvent never;
    (void)co_await with_cancel(never.wait(), release);
    co_return Status{};
  });
  TurnDeadlineTimings timings;
  timings.deadline_cap = 1ms;
  timings.wind_down = 1ms;
  Task<TurnResult> turning = run_turn_with_deadline(registry, "chat", bound_turn_honouring_stop, kChannelTurnDeadline,
                                                    CancelToken{}, nullptr, timings);
  TurnResult result = co_await std::move(turning);
  EXPECT_FALSE(result);
  EXPECT_FALSE(*held) << "the interrupt ended with the wind-down";
  release.cancel();  // lets an interrupt left behind end, so that the runtime returns
}

TEST(TurnDeadline, TheWindDownsInterruptEndsWithIt) {
  RunRegistry registry;
  auto held = std::make_shared<bool>(false);
  run_current_thread(wind_down_past_an_unanswered_interrupt(registry, CancelToken{}, held));
  EXPECT_FALSE(registry.has_run("chat"));
}

// The turn's end completes the wind-down even while the runtime has not answered the interrupt: the race
// returns at once rather than waiting out the grace (a long one here; the test's own limit only bounds a
// race that would wait for it).
Task<void> turn_end_completes_the_wind_down(RunRegistry registry, CancelToken release) {
  registry.set_interrupt_sender([release](const TurnBinding&) -> Task<Status> {
    AsyncEvent never;
    (void)co_await with_cancel(never.wait(), release);
    co_return Status{};
  });
  TurnDeadlineTimings timings;
  timings.deadline_cap = 1ms;
  timings.wind_down = 1h;
  auto stops = std::make_shared<int>(0);
  Task<TurnResult> turning = run_turn_with_deadline(registry, "chat", bound_turn_honouring_stop, kChannelTurnDeadline,
                                                    CancelToken{}, stop_reporting(stops, {}), timings);
  TurnResult result = co_await with_timeout(std::move(turning), 60s);
  const std::string failure = result ? std::string("the turn's own result") : result.error().message();
  EXPECT_EQ(failure, "the turn timed out after 300 seconds") << "the race waited for the interrupt's answer";
  EXPECT_EQ(*stops, 0);
  release.cancel();
}

TEST(TurnDeadline, TheTurnsEndCompletesTheWindDownBeforeTheInterruptIsAnswered) {
  RunRegistry registry;
  run_current_thread(turn_end_completes_the_wind_down(registry, CancelToken{}));
  EXPECT_FALSE(registry.has_run("chat"));
}

// An interrupt stuck where no abort reaches it (a blocking call) is waited for at most `unwind`: the
// wind-down goes on without it. The test's own limit only bounds a race that would hang on it.
Task<void> wind_down_past_a_stuck_interrupt(RunRegistry registry, AsyncEvent release) {
  registry.set_interrupt_sender([release](const TurnBinding&) -> Task<Status> {
    auto blocked = [release] { release.wait_blocking(); };
    co_await run_blocking(std::move(blocked));
    co_return Status{};
  });
  TurnDeadlineTimings timings;
  timings.deadline_cap = 1ms;
  timings.wind_down = 1ms;
  timings.unwind = 1ms;
  Task<TurnResult> turning = run_turn_with_deadline(registry, "chat", bound_turn_honouring_stop, kChannelTurnDeadline,
                                                    CancelToken{}, nullptr, timings);
  TurnResult result = co_await with_timeout(std::move(turning), 60s);
  const std::string failure = result ? std::string("the turn's own result") : result.error().message();
  EXPECT_EQ(failure, "the turn timed out after 300 seconds") << "the race hung on the stuck interrupt";
  release.set();  // lets the interrupt left behind end, so that the runtime returns
}

TEST(TurnDeadline, AStuckInterruptDoesNotHoldTheWindDown) {
  RunRegistry registry;
  testing::internal::CaptureStderr();
  run_current_thread(wind_down_past_a_stuck_interrupt(registry, AsyncEvent{}));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(registry.has_run("chat"));
}

TEST(TurnDeadline, OverrunWindDownStopsTheRuntimeAndAbandonsTheTurn) {
  for (const bool stop_fails : {false, true}) {
    RunRegistry registry;
    HungTurn hung;
    auto stops = std::make_shared<int>(0);
    Status stop_outcome = stop_fails ? Status(fail("guard did not exit")) : Status{};
    testing::internal::CaptureStderr();
    auto result = run_current_thread(run_turn_with_deadline(registry, "chat", hung.turn(), kScheduledTurnDeadline,
                                                            CancelToken{}, stop_reporting(stops, stop_outcome),
                                                            {.deadline_cap = 1ms, .wind_down = 1ms}));
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              stop_fails ? "the turn timed out after 600 seconds; native cleanup is unconfirmed: guard did not exit"
                         : "the turn timed out after 600 seconds; the unresponsive chat runtime was stopped");
    EXPECT_EQ(*stops, 1);
    EXPECT_TRUE(*hung.unwound) << "the abandoned turn ran its clean-up";
    EXPECT_FALSE(registry.has_run("chat"));
  }
}

// The race's caller goes on only once the abandoned turn has unwound: on one thread the turn's clean-up
// would otherwise run after the caller had already gone on.
Task<void> overrun_then_look(HungTurn hung, TurnDeadlineTimings timings, bool* unwound_on_return) {
  RunRegistry registry;
  Task<TurnResult> racing =
      run_turn_with_deadline(registry, "chat", hung.turn(), kChannelTurnDeadline, CancelToken{}, nullptr, timings);
  TurnResult result = co_await std::move(racing);
  EXPECT_FALSE(result);
  *unwound_on_return = *hung.unwound;
}

// A turn that does not unwind when aborted: it is in a blocking call, which no abort ends, until the test
// lets it go.
GuardedTurn turn_ignoring_abort(AsyncEvent release, std::shared_ptr<bool> unwound) {
  return [release, unwound](std::shared_ptr<ThreadRunGuard>) -> Task<TurnResult> {
    std::shared_ptr<void> holding(nullptr, [unwound](void*) { *unwound = true; });
    auto blocked = [release] { release.wait_blocking(); };
    co_await run_blocking(std::move(blocked));
    co_return turn::TurnOutcome{};
  };
}

Task<void> overrun_past_a_stubborn_turn(AsyncEvent release, std::shared_ptr<bool> unwound) {
  RunRegistry registry;
  TurnDeadlineTimings timings;
  timings.deadline_cap = 1ms;
  timings.wind_down = 1ms;
  timings.unwind = 1ms;
  Task<TurnResult> racing = run_turn_with_deadline(registry, "chat", turn_ignoring_abort(release, unwound),
                                                   kChannelTurnDeadline, CancelToken{}, nullptr, timings);
  TurnResult result = co_await std::move(racing);
  EXPECT_FALSE(result);
  EXPECT_FALSE(*unwound) << "the race went on without the turn";
  release.set();  // lets the turn left behind end, so that the runtime returns
}

TEST(TurnDeadline, AnAbandonedTurnHasUnwoundWhenTheRaceReturnsAndTheWaitIsBounded) {
  bool unwound_on_return = false;
  testing::internal::CaptureStderr();
  run_current_thread(overrun_then_look(HungTurn{}, {.deadline_cap = 1ms, .wind_down = 1ms}, &unwound_on_return));
  EXPECT_TRUE(unwound_on_return);

  auto unwound = std::make_shared<bool>(false);
  run_current_thread(overrun_past_a_stubborn_turn(AsyncEvent{}, unwound));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(*unwound);
}

// A turn left behind past its unwind wait still holds its run after the race freed the chat thread: when
// it goes on it finds its own run stopped, and a run registered for the chat since is not touched.
Task<void> leave_a_turn_behind_then_reuse_the_chat(bool* turn_saw_stop, bool* new_run_stopped, bool* late_bind_found) {
  RunRegistry registry;
  AsyncEvent release;
  AsyncEvent went_on;
  GuardedTurn turn = [release, went_on, turn_saw_stop](std::shared_ptr<ThreadRunGuard> guard) -> Task<TurnResult> {
    auto blocked = [release] { release.wait_blocking(); };
    co_await run_blocking(std::move(blocked));
    *turn_saw_stop = run_stop_requested(*guard);
    (void)bind_run_turn_now(*guard, TurnBinding{"agent-thread", "turn-late", nullptr, ""});
    went_on.set();
    co_return turn::TurnOutcome{};
  };
  TurnDeadlineTimings timings;
  timings.deadline_cap = 1ms;
  timings.wind_down = 1ms;
  timings.unwind = 1ms;
  Task<TurnResult> racing =
      run_turn_with_deadline(registry, "chat", std::move(turn), kChannelTurnDeadline, CancelToken{}, nullptr, timings);
  TurnResult result = co_await std::move(racing);
  EXPECT_FALSE(result);

  Result<ThreadRunGuard> next = begin_thread_run(registry, "chat");
  EXPECT_TRUE(next) << "the race freed the chat thread";
  release.set();
  (void)co_await went_on.wait();
  if (next) *new_run_stopped = run_stop_requested(*next);
  *late_bind_found = interrupt_bound_turn(registry, "agent-thread", "turn-late").has_value();
}

TEST(TurnDeadline, ATurnLeftBehindStillReadsItsOwnStoppedRun) {
  bool turn_saw_stop = false;
  bool new_run_stopped = true;
  bool late_bind_found = true;
  testing::internal::CaptureStderr();
  run_current_thread(leave_a_turn_behind_then_reuse_the_chat(&turn_saw_stop, &new_run_stopped, &late_bind_found));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(turn_saw_stop) << "the turn found its own run stopped";
  EXPECT_FALSE(new_run_stopped);
  EXPECT_FALSE(late_bind_found) << "the late binding is not the new run's";
}

}  // namespace
}  // namespace tavrin::codex
