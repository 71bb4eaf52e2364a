#include <gtest/gtest.h>

#include "cua/presentation/escape_shortcut.hpp"
#include "cua/presentation/presentation.hpp"
#include "cua/presentation/fakes.hpp"
#include "support/eventually.hpp"

namespace tavrin::cua::presentation {
namespace {

using testing::FakeMainThread;
using testing::PresentationRig;
using testing::StepDeadline;
using testing::timings_with_deadline;
using testing::wanting;
using tavrin::test::eventually;
using Kind = FeedbackOutcome::Kind;

constexpr const char* kTimedOut =
    "Computer Use feedback did not become ready within five seconds; no action was started";

TEST(PresentationStep, PresentsWhatTheBrokerWantsOnceAndThenLeavesTheWindowsAlone) {
  PresentationRig rig;
  rig.broker->want(wanting(OverlayPhase::InControl));
  EXPECT_EQ(rig.step(false), FeedbackOutcome::presented());
  EXPECT_EQ(rig.windows->taken(), (std::vector<std::string>{"show 2"}));
  EXPECT_TRUE(rig.shortcut->is_registered());
  auto record = rig.record();
  EXPECT_TRUE(record.escape_registered);
  EXPECT_EQ(record.presented, wanting(OverlayPhase::InControl));

  // Nothing changed: no window work, no new generation.
  std::uint64_t generation = record.presentation_generation;
  EXPECT_EQ(rig.step(true), FeedbackOutcome::presented());
  EXPECT_TRUE(rig.windows->taken().empty());
  EXPECT_EQ(rig.record().presentation_generation, generation);
}

TEST(PresentationStep, AnActionStepNeedsAnActiveSessionAndTheShortcut) {
  PresentationRig rig;
  EXPECT_EQ(rig.step(true), FeedbackOutcome::unavailable("Computer Use no longer owns the desktop"));
  EXPECT_TRUE(rig.windows->taken().empty());
  EXPECT_EQ(rig.record().presentation_generation, 0u);

  // Without the stop hint the presenter shows the banner without arming Escape; an action arms it.
  rig.broker->want(wanting(OverlayPhase::GettingReady, /*stop_shortcut=*/false));
  EXPECT_EQ(rig.step(false), FeedbackOutcome::presented());
  EXPECT_FALSE(rig.shortcut->is_registered());
  EXPECT_EQ(rig.step(true), FeedbackOutcome::presented());
  EXPECT_TRUE(rig.shortcut->is_registered());
}

TEST(PresentationStep, AFailedPresentationIsRetriedOnlyByAnAction) {
  PresentationRig rig;
  rig.broker->want(wanting(OverlayPhase::InControl));
  rig.windows->show_error = "Computer-use frame has no drawable display";
  FeedbackOutcome first = rig.step(false);
  EXPECT_EQ(first.kind, Kind::Failed);
  EXPECT_EQ(first.message, "Computer-use frame has no drawable display");
  EXPECT_EQ(first.generation, rig.record().presentation_generation);
  // A failure takes everything down, Escape included.
  EXPECT_EQ(rig.windows->taken(), (std::vector<std::string>{"show 2", "hide"}));
  EXPECT_FALSE(rig.shortcut->is_registered());
  EXPECT_FALSE(rig.record().presented);

  EXPECT_EQ(rig.step(false), FeedbackOutcome::presented());
  EXPECT_TRUE(rig.windows->taken().empty());

  rig.windows->show_error.reset();
  EXPECT_EQ(rig.step(true), FeedbackOutcome::presented());
  EXPECT_EQ(rig.windows->taken(), (std::vector<std::string>{"show 2"}));
  EXPECT_FALSE(rig.record().failed);
}

TEST(PresentationStep, APendingWindowErrorFailsTheStep) {
  PresentationRig rig;
  rig.broker->want(wanting(OverlayPhase::InControl));
  ASSERT_EQ(rig.step(false), FeedbackOutcome::presented());
  rig.windows->pending = "Computer-use frame could not be displayed: BadMatch";
  FeedbackOutcome outcome = rig.step(false);
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_EQ(outcome.message, "Computer-use frame could not be displayed: BadMatch");
  EXPECT_FALSE(rig.windows->pending);
}

TEST(PresentationStep, TheInControlIndicatorLingersForASecondUnlessStopped) {
  PresentationRig rig;
  rig.broker->want(wanting(OverlayPhase::InControl));
  ASSERT_EQ(rig.step(false), FeedbackOutcome::presented());
  rig.windows->taken();

  rig.broker->want({});
  EXPECT_EQ(rig.step(false), FeedbackOutcome::presented());
  rig.clock->advance(std::chrono::milliseconds(999));
  EXPECT_EQ(rig.step(false), FeedbackOutcome::presented());
  EXPECT_TRUE(rig.windows->taken().empty());
  rig.clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(rig.step(false), FeedbackOutcome::presented());
  EXPECT_EQ(rig.windows->taken(), (std::vector<std::string>{"hide"}));
  // Phase Hidden is recorded as presented, with Escape released.
  EXPECT_EQ(rig.record().presented, OverlayPresentation{});
  EXPECT_FALSE(rig.shortcut->is_registered());

  // After a stop the indicator goes at the next step.
  rig.broker->want(wanting(OverlayPhase::InControl));
  ASSERT_EQ(rig.step(false), FeedbackOutcome::presented());
  rig.windows->taken();
  request_computer_use_stop(rig.state, std::nullopt);
  EXPECT_EQ(rig.step(false), FeedbackOutcome::presented());
  EXPECT_EQ(rig.windows->taken(), (std::vector<std::string>{"hide"}));
}

TEST(PresentationStep, MainThreadTroubleIsRecordedAsAFailure) {
  struct Case {
    FakeMainThread::Mode mode;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {FakeMainThread::Mode::Refuse, "Could not schedule Computer Use feedback: the event loop has ended"},
           {FakeMainThread::Mode::Drop, "Computer Use feedback callback did not complete"},
       }) {
    PresentationRig rig;
    rig.broker->want(wanting(OverlayPhase::InControl));
    rig.main.set_mode(c.mode);
    FeedbackOutcome outcome = rig.step(true);
    EXPECT_EQ(outcome.kind, Kind::Failed) << c.message;
    EXPECT_EQ(outcome.message, c.message);
    auto record = rig.record();
    ASSERT_TRUE(record.failed);
    EXPECT_EQ(record.failed->second, c.message);
  }
}

TEST(PresentationStep, ALateMainThreadApplicationAfterTheTimeOutChangesNothing) {
  auto deadline = std::make_shared<StepDeadline>();
  PresentationRig rig(timings_with_deadline(deadline));
  rig.broker->want(wanting(OverlayPhase::InControl));
  rig.main.set_mode(FakeMainThread::Mode::Hold);
  // The limit runs out while the main thread holds the step's work.
  rig.main.set_on_hold([deadline] { deadline->run_out(); });
  FeedbackOutcome outcome = rig.step(true);
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_EQ(outcome.message, kTimedOut);
  auto record = rig.record();
  EXPECT_EQ(outcome.generation, record.presentation_generation);
  EXPECT_TRUE(record.stop_requested);
  ASSERT_EQ(rig.main.held(), 1u);

  rig.main.release_held();
  EXPECT_TRUE(rig.windows->taken().empty());
  EXPECT_FALSE(rig.shortcut->is_registered());
  // The gate was released by the abandoned step.
  deadline->hold_again();
  rig.main.set_mode(FakeMainThread::Mode::Run);
  EXPECT_EQ(rig.step(true), FeedbackOutcome::presented());
}

TEST(PresentationStep, AStaleApplicationKeepsTheWindowsOnlyDuringAnEscapeSuspension) {
  for (bool stopped : {false, true}) {
    PresentationRig rig;
    rig.broker->want(wanting(OverlayPhase::InControl));
    ASSERT_EQ(rig.step(false), FeedbackOutcome::presented());
    rig.windows->taken();
    // The agent presses Escape: the suspension moves the generation under an application in flight.
    rig.broker->want(wanting(OverlayPhase::InControl, /*stop_shortcut=*/false));
    std::uint64_t g = 0;
    {
      std::lock_guard lock(rig.state->mutex);
      g = ++rig.state->record.presentation_generation;
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(suspend_escape_shortcut(rig.state, flag));
    if (stopped) request_computer_use_stop(rig.state, std::nullopt);
    FeedbackOutcome outcome =
        settle_presentation_result(rig.state, g, wanting(OverlayPhase::InControl, false), ApplyResult{});
    EXPECT_EQ(outcome, FeedbackOutcome::superseded());
    EXPECT_EQ(rig.windows->taken(), stopped ? std::vector<std::string>{"hide"} : std::vector<std::string>{});
    resume_escape_shortcut(rig.state, flag);
  }
}

TEST(Presenter, KeepsTheOverlaysInStepAndEndsWhenAllIsIdle) {
  PresentationRig rig;
  rig.broker->want(wanting(OverlayPhase::GettingReady));
  ensure_overlay_presented(rig.state);
  ensure_overlay_presented(rig.state);  // only wakes the running presenter
  ASSERT_TRUE(eventually([&] { return rig.windows->visible(); }));
  rig.broker->want(wanting(OverlayPhase::InControl));
  ensure_overlay_presented(rig.state);
  ASSERT_TRUE(eventually([&] { return rig.record().presented == wanting(OverlayPhase::InControl); }));
  EXPECT_EQ(rig.windows->taken(), (std::vector<std::string>{"show 1", "show 2"}));

  // A user stop ends the sessions; the indicator goes at once and the presenter ends.
  ASSERT_TRUE(run_current_thread(stop_overlay_presentation(rig.state)));
  EXPECT_EQ(rig.broker->stopped(), (std::vector<std::optional<std::string>>{std::nullopt}));
  ASSERT_TRUE(eventually([&] { return !rig.record().presenter_running; }));
  EXPECT_FALSE(rig.windows->visible());
  EXPECT_FALSE(rig.shortcut->is_registered());
}

TEST(Presenter, AStopWakesTheSleepingPresenterAtOnce) {
  // A period no test outlives: only the wake-up of the stop can end the presenter's wait.
  PresentationTimings timings;
  timings.presenter_period = std::chrono::hours(1);
  PresentationRig rig(timings);
  rig.broker->want(wanting(OverlayPhase::InControl));
  ensure_overlay_presented(rig.state);
  ASSERT_TRUE(eventually([&] { return rig.windows->visible(); }));
  request_computer_use_stop(rig.state, std::nullopt);
  EXPECT_TRUE(eventually([&] { return !rig.windows->visible() && !rig.record().presenter_running; }))
      << "the stopped indicator goes without waiting out the period";
  EXPECT_TRUE(rig.record().stop_requested);
}

TEST(Presenter, TurnsAFailureOfTheOverlaysIntoOneFailureStop) {
  PresentationRig rig;
  rig.broker->want(wanting(OverlayPhase::InControl));
  rig.windows->show_error = "Computer-use banner creation failed: BadAlloc";
  ensure_overlay_presented(rig.state);
  ASSERT_TRUE(eventually([&] { return !rig.broker->stopped().empty(); }));
  ASSERT_TRUE(eventually([&] { return !rig.record().presenter_running; }));
  auto stops = rig.broker->stopped();
  ASSERT_EQ(stops.size(), 1u);
  ASSERT_TRUE(stops[0]);
  EXPECT_EQ(*stops[0],
            "Computer Use stopped because Tavrin could not keep its on-screen indicator or Esc-to-stop shortcut "
            "working (Computer-use banner creation failed: BadAlloc). The user did not cancel. Do not call "
            "computer.* again in this turn. Continue without desktop control if possible; otherwise tell the user "
            "Computer Use stopped for this reason.");
  EXPECT_EQ(rig.logged(),
            (std::vector<std::string>{"[computer-use] feedback unavailable: Computer-use banner creation failed: BadAlloc"}));
}

TEST(Presenter, NothingStartsAfterClosingAndTheStopWithNothingShownSucceeds) {
  PresentationRig rig;
  EXPECT_TRUE(run_current_thread(stop_overlay_presentation(rig.state)));
  ASSERT_TRUE(eventually([&] { return !rig.record().presenter_running; }));

  rig.main.set_mode(FakeMainThread::Mode::Run);
  close_overlay_state(rig.state);
  auto record = rig.record();
  EXPECT_TRUE(record.closed);
  rig.broker->want(wanting(OverlayPhase::InControl));
  ensure_overlay_presented(rig.state);
  EXPECT_FALSE(rig.record().presenter_running);
  EXPECT_EQ(rig.step(true), FeedbackOutcome::superseded());
  EXPECT_TRUE(computer_use_visibly_active(rig.state));  // the broker still wants it
}

TEST(Presenter, AFailureNoLongerCurrentIsNotReported) {
  PresentationRig rig;
  std::uint64_t g = rig.record().presentation_generation;
  request_computer_use_stop(rig.state, std::nullopt);  // came first
  run_current_thread(handle_feedback_failure(rig.state, g, "late", true));
  EXPECT_EQ(rig.broker->stopped().size(), 1u);
  EXPECT_TRUE(rig.logged().empty());
}

TEST(SessionId, RejectsBlankIdsAndControlCharacters) {
  struct Case {
    std::string id;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{
           {"abc", true},
           {"s\xC3\xA9ssion-1", true},  // a non-ASCII letter
           {"   ", false},
           {"", false},
           {"\tabc", false},
           {"ab\tc", false},
           {"abc\n", false},
           {"abc\x7F", false},
           {"abc\xC2\x85", false},  // U+0085, a C1 control
       }) {
    Status result = validate_computer_use_session_id(c.id);
    EXPECT_EQ(result.has_value(), c.valid) << c.id;
    if (!result) {
      EXPECT_EQ(result.error().what(), "invalid computer-use session id");
    }
  }
}

}  // namespace
}  // namespace tavrin::cua::presentation
