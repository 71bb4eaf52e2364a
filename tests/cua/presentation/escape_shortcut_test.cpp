#include <gtest/gtest.h>

#include "cua/presentation/escape_shortcut.hpp"
#include "cua/presentation/fakes.hpp"
#include "support/eventually.hpp"

namespace tavrin::cua::presentation {
namespace {

using testing::PresentationRig;
using testing::wanting;

AbandonFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// A rig whose Escape shortcut is armed for an in-control indicator.
void arm(PresentationRig& rig, bool stop_shortcut = true) {
  rig.broker->want(wanting(OverlayPhase::InControl, stop_shortcut));
  ASSERT_EQ(rig.step(true), FeedbackOutcome::presented());
  ASSERT_TRUE(rig.shortcut->is_registered());
}

TEST(EscapeShortcut, OnlyAPlainEscapePressStopsComputerUse) {
  struct Case {
    bool plain;
    bool pressed;
    bool stops;
  };
  for (const auto& c : std::vector<Case>{{true, true, true}, {true, false, false}, {false, true, false}}) {
    PresentationRig rig;
    on_escape_shortcut(rig.state, c.plain, c.pressed);
    EXPECT_EQ(rig.broker->stopped().size(), c.stops ? 1u : 0u);
    EXPECT_EQ(rig.record().stop_requested, c.stops);
  }
}

TEST(EscapeShortcut, SuspendAndResumeLendTheKeyToTheAgent) {
  PresentationRig rig;
  arm(rig);
  auto flag = new_flag();
  std::uint64_t before = rig.record().presentation_generation;
  ASSERT_TRUE(suspend_escape_shortcut(rig.state, flag));
  EXPECT_FALSE(rig.shortcut->is_registered());
  auto record = rig.record();
  EXPECT_GT(record.presentation_generation, before);
  ASSERT_TRUE(record.escape_suspension);
  EXPECT_TRUE(record.escape_suspension->unregistered);

  // While suspended, an action's step waits and a second suspension is refused.
  EXPECT_EQ(rig.step(true), FeedbackOutcome::unavailable("Computer Use stop shortcut is temporarily unavailable"));
  EXPECT_EQ(suspend_escape_shortcut(rig.state, new_flag()).error().what(),
            "Computer Use stop shortcut is already suspended");
  // Another call's resume is not ours to take.
  resume_escape_shortcut(rig.state, new_flag());
  EXPECT_TRUE(rig.record().escape_suspension);

  resume_escape_shortcut(rig.state, flag);
  EXPECT_TRUE(rig.shortcut->is_registered());
  EXPECT_FALSE(rig.record().escape_suspension);
  EXPECT_TRUE(rig.record().escape_registered);
}

TEST(EscapeShortcut, SuspendingRefusesWhenTheKeyIsNotOurs) {
  struct Case {
    bool registered;
    bool abandoned;
    bool closed;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {false, false, false, "Computer use stopped: Esc shortcut unavailable"},
           {true, true, false, "Computer Use was cancelled before sending Escape"},
           {true, false, true, "Computer Use was cancelled before sending Escape"},
       }) {
    PresentationRig rig;
    if (c.registered) arm(rig);
    if (c.closed) {
      std::lock_guard lock(rig.state->mutex);
      rig.state->record.closed = true;
    }
    auto flag = new_flag();
    *flag = c.abandoned;
    Status suspended = suspend_escape_shortcut(rig.state, flag);
    ASSERT_FALSE(suspended);
    EXPECT_EQ(suspended.error().what(), c.error);
    EXPECT_EQ(rig.shortcut->unregistrations, 0);
  }
}

TEST(EscapeShortcut, AnEarlyResumeIsCarriedOutByTheSuspendingCall) {
  for (bool still_wanted : {true, false}) {
    PresentationRig rig;
    arm(rig);
    auto flag = new_flag();
    if (!still_wanted) rig.broker->want(wanting(OverlayPhase::InControl, /*stop_shortcut=*/false));
    rig.shortcut->during_unregister = [&] { resume_escape_shortcut(rig.state, flag); };
    ASSERT_TRUE(suspend_escape_shortcut(rig.state, flag));
    EXPECT_FALSE(rig.record().escape_suspension);
    EXPECT_EQ(rig.shortcut->is_registered(), still_wanted);
  }
}

TEST(EscapeShortcut, AnAbandonDuringTheUnregistrationResumesAndRefuses) {
  PresentationRig rig;
  arm(rig);
  auto flag = new_flag();
  rig.shortcut->during_unregister = [&] { *flag = true; };
  Status suspended = suspend_escape_shortcut(rig.state, flag);
  ASSERT_FALSE(suspended);
  EXPECT_EQ(suspended.error().what(), "Computer Use was cancelled before sending Escape");
  EXPECT_FALSE(rig.record().escape_suspension);
  EXPECT_TRUE(rig.shortcut->is_registered());
}

TEST(EscapeShortcut, AFailedUnregistrationStopsComputerUse) {
  PresentationRig rig;
  arm(rig);
  rig.shortcut->unregister_error = "BadAccess";
  Status suspended = suspend_escape_shortcut(rig.state, new_flag());
  ASSERT_FALSE(suspended);
  EXPECT_EQ(suspended.error().what(), "Computer Use could not suspend Escape: BadAccess");
  auto record = rig.record();
  EXPECT_FALSE(record.escape_suspension);
  EXPECT_TRUE(record.escape_registered);
  auto stops = rig.broker->stopped();
  ASSERT_EQ(stops.size(), 1u);
  ASSERT_TRUE(stops[0]);
  EXPECT_NE(stops[0]->find("(Computer Use could not suspend Escape: BadAccess)"), std::string::npos);
}

TEST(EscapeShortcut, RegistrationFailuresNotifyOncePerDistinctMessage) {
  PresentationRig rig;
  rig.broker->want(wanting(OverlayPhase::InControl));
  rig.shortcut->register_error = "BadAccess";
  FeedbackOutcome first = rig.step(true);
  EXPECT_EQ(first.kind, FeedbackOutcome::Kind::Failed);
  EXPECT_EQ(first.message, "Computer use stopped: Esc shortcut unavailable (BadAccess)");
  EXPECT_EQ(rig.step(true).kind, FeedbackOutcome::Kind::Failed);
  EXPECT_EQ(rig.notified(), 1u);
  EXPECT_EQ(rig.notices[0], (std::pair<std::string, std::string>{"Tavrin", "Computer use stopped: Esc shortcut unavailable"}));

  // A successful registration clears the notice; the same failure afterwards notifies again.
  rig.shortcut->register_error.reset();
  ASSERT_EQ(rig.step(true), FeedbackOutcome::presented());
  rig.broker->want({});
  ASSERT_EQ(rig.step(false), FeedbackOutcome::presented());
  rig.clock->advance(std::chrono::seconds(1));
  ASSERT_EQ(rig.step(false), FeedbackOutcome::presented());
  ASSERT_FALSE(rig.shortcut->is_registered());
  rig.shortcut->register_error = "BadAccess";
  rig.broker->want(wanting(OverlayPhase::InControl));
  EXPECT_EQ(rig.step(true).kind, FeedbackOutcome::Kind::Failed);
  EXPECT_EQ(rig.notified(), 2u);
}

TEST(EscapeShortcut, AResumeThatCannotRegisterStopsComputerUse) {
  PresentationRig rig;
  arm(rig);
  auto flag = new_flag();
  ASSERT_TRUE(suspend_escape_shortcut(rig.state, flag));
  rig.shortcut->register_error = "BadAccess";
  resume_escape_shortcut(rig.state, flag);
  EXPECT_EQ(rig.broker->stopped().size(), 1u);
  EXPECT_EQ(rig.notified(), 1u);
  EXPECT_EQ(rig.logged(),
            (std::vector<std::string>{"[computer-use] Computer use stopped: Esc shortcut unavailable (BadAccess)"}));
}

TEST(EscapeShortcut, AfterExitAResumeRegistersNothing) {
  PresentationRig rig;
  arm(rig);
  auto flag = new_flag();
  ASSERT_TRUE(suspend_escape_shortcut(rig.state, flag));
  {
    std::lock_guard lock(rig.state->mutex);
    rig.state->record.closed = true;
  }
  resume_escape_shortcut(rig.state, flag);
  EXPECT_FALSE(rig.record().escape_suspension);
  EXPECT_FALSE(rig.shortcut->is_registered());
}

TEST(EscapeShortcut, AFailedReleaseKeepsTheShortcutCountedAsRegistered) {
  PresentationRig rig;
  arm(rig);
  rig.shortcut->unregister_error = "BadValue";
  release_escape_shortcut(rig.state);
  EXPECT_TRUE(rig.record().escape_registered);
  EXPECT_EQ(rig.logged(), (std::vector<std::string>{"[computer-use] could not release Escape: BadValue"}));
  rig.shortcut->unregister_error.reset();
  release_escape_shortcut(rig.state);
  EXPECT_FALSE(rig.record().escape_registered);
}

}  // namespace
}  // namespace tavrin::cua::presentation
