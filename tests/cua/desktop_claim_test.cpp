// The desktop claim, the in-flight actions and the overlay snapshot: one session drives the desktop at a
// time, a claim nobody uses goes again, and the overlays are told what to show.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cua/broker.hpp"
#include "cua/desktop_lock.hpp"
#include "cua_fixture.hpp"
#include "platform/desktop_session.hpp"
#include "support/eventually.hpp"

namespace tavrin::cua {
namespace {

using namespace std::chrono_literals;
using presentation::OverlayPhase;
using tavrin::test::eventually;

AbandonFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

class DesktopClaims : public ::testing::Test {
 protected:
  // As the program's exit does: the claim goes and its watcher has ended while the test still owns the
  // state, so that no watcher is left to end the state (and itself) after the folders went back.
  void TearDown() override { shutdown_computer_use_broker(*state_); }

  std::optional<DesktopClaim> claim() {
    std::lock_guard lock(state_->claim_mutex);
    return state_->desktop_claim;
  }
  void backdate_claim(std::chrono::seconds by) {
    std::lock_guard lock(state_->claim_mutex);
    state_->desktop_claim->claimed_at -= by;
  }
  void begin(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    state_->sessions[id] = 1;
  }

  testing::SignedInProfile profile_;
  std::shared_ptr<OwnedThreads> threads_ = std::make_shared<OwnedThreads>();
  std::shared_ptr<ComputerUseBrokerState> state_ = testing::broker_on_usable_desktop(threads_);
};

TEST_F(DesktopClaims, OneSessionAtATimeAndItsLaterCallsRefreshWithoutAskingTheDesktop) {
  begin("first");
  auto a = new_flag();
  auto held = claim_desktop_for_session(state_, "first", a);
  ASSERT_TRUE(held) << held.error().what();
  EXPECT_EQ(claim_desktop_for_session(state_, "second", new_flag()).error().what(), kDesktopBusyText);

  // The same session comes again while the user is busy: an existing claim is refreshed, not re-checked.
  {
    std::lock_guard lock(state_->mutex);
    state_->require_idle.insert("first");
  }
  state_->input_desktop = [] { return platform::InputDesktop{true, 5}; };
  backdate_claim(30s);
  const auto backdated = claim()->claimed_at;
  auto b = new_flag();
  auto again = claim_desktop_for_session(state_, "first", b);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *held) << "the same desktop lock";
  EXPECT_GT(claim()->claimed_at, backdated) << "refreshed";
  EXPECT_EQ(claim()->claimant.lock(), b);

  release_claim_if_held(*state_, *held, a);
  EXPECT_TRUE(claim()) << "only the latest claimant's failure gives the claim back";
  release_claim_if_held(*state_, *held, b);
  EXPECT_FALSE(claim());
  held->reset();
  again->reset();

  EXPECT_EQ(claim_desktop_for_session(state_, "first", b).error().what(),
            "Waiting until you are away from the computer");
  state_->input_desktop = [] { return platform::InputDesktop{true, 600}; };
  EXPECT_TRUE(claim_desktop_for_session(state_, "first", b));
}

TEST_F(DesktopClaims, AnActionThatNeverDroveInputGivesTheDesktopBackOneThatDidKeepsIt) {
  begin("turn");
  auto flag = new_flag();
  auto lock = *claim_desktop_for_session(state_, "turn", flag);
  {
    auto guard = register_inflight_action(state_, lock, flag);
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(claim()) << "refused before any input";

  lock.reset();
  lock = *claim_desktop_for_session(state_, "turn", flag);
  {
    auto guard = register_inflight_action(state_, lock, flag);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(mark_action_started(*guard, std::pair{50.0, 60.0}));
    auto next = new_flag();
    ASSERT_TRUE(claim_desktop_for_session(state_, "turn", next));
    auto second = register_inflight_action(state_, lock, next);
    ASSERT_TRUE(second);
    ASSERT_TRUE(mark_action_started(*second, std::nullopt));
    std::lock_guard inflight(state_->inflight_mutex);
    ASSERT_EQ(state_->inflight_actions.size(), 2u);
    EXPECT_EQ(state_->inflight_actions[1].point, (std::pair{50.0, 60.0})) << "a start without a point keeps the claim's";
  }
  ASSERT_TRUE(claim()) << "after input the claim stays for the session's next action";
  EXPECT_EQ(claim()->point, (std::pair{50.0, 60.0}));
  std::lock_guard inflight(state_->inflight_mutex);
  EXPECT_TRUE(state_->inflight_actions.empty());
}

TEST_F(DesktopClaims, AStartMarkIsRefusedOnceTheActionWasStoppedGivenUpOrLostItsClaim) {
  const std::string cancel(kCancelText);
  struct Case {
    const char* what;
    std::function<void(ComputerUseBrokerState&, const AbandonFlag&)> before;
  } cases[] = {
      {"stopped", [](ComputerUseBrokerState& s, const AbandonFlag&) { stop_all_sessions(s, Clock::now(), {}); }},
      {"given up", [](ComputerUseBrokerState&, const AbandonFlag& f) { f->store(true); }},
      {"claim lost", [](ComputerUseBrokerState& s, const AbandonFlag&) { release_claim_for_session(s, "turn"); }},
      {"abandoned", [](ComputerUseBrokerState& s, const AbandonFlag&) {
         std::lock_guard lock(s.inflight_mutex);
         s.inflight_actions.back().abandoned_at = Clock::now();
       }},
  };
  for (const Case& c : cases) {
    state_ = testing::broker_on_usable_desktop(threads_);
    begin("turn");
    auto flag = new_flag();
    auto lock = *claim_desktop_for_session(state_, "turn", flag);
    auto guard = register_inflight_action(state_, lock, flag);
    ASSERT_TRUE(guard) << c.what;
    c.before(*state_, flag);
    auto started = mark_action_started(*guard, std::pair{1.0, 2.0});
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().what(), cancel) << c.what;
  }
}

TEST_F(DesktopClaims, AnUnbegunSessionKeepsTheDesktopAndWhatItSawForAQuietMinuteUnlessACallStillRuns) {
  auto flag = new_flag();
  auto lock = claim_desktop_for_session(state_, "mcp:1", flag);
  ASSERT_TRUE(lock);
  state_->observations->store("mcp:1", 7, WindowObservation{});
  {
    auto guard = register_inflight_action(state_, *lock, flag);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(mark_action_started(*guard, std::nullopt));
    backdate_claim(120s);
    EXPECT_EQ(claim_desktop_for_session(state_, "turn", new_flag()).error().what(), kDesktopBusyText)
        << "a call of it is still in flight";
    EXPECT_EQ(overlay_snapshot(*state_).phase, OverlayPhase::InControl);
  }
  // The end of its call starts both times again: shown for a few seconds, held for a minute.
  EXPECT_EQ(overlay_snapshot(*state_).phase, OverlayPhase::InControl);
  backdate_claim(10s);
  EXPECT_EQ(overlay_snapshot(*state_).phase, OverlayPhase::Hidden);
  backdate_claim(49s);
  EXPECT_EQ(claim_desktop_for_session(state_, "turn", new_flag()).error().what(), kDesktopBusyText)
      << "59 s quiet";

  // Its agent comes back after thinking for a while: same claim, and its observation is still there.
  ASSERT_TRUE(claim_desktop_for_session(state_, "mcp:1", new_flag()));
  EXPECT_TRUE(state_->observations->latest("mcp:1", 7)) << "a refreshed claim forgets nothing";

  backdate_claim(60s);
  lock->reset();
  begin("turn");
  auto taken = claim_desktop_for_session(state_, "turn", new_flag());
  ASSERT_TRUE(taken) << taken.error().what();
  EXPECT_EQ(claim()->session_id, "turn");
}

TEST_F(DesktopClaims, TheWatcherFreesTheDesktopLockOfAQuietUnbegunSessionWithoutAnotherCall) {
  state_->timings.unbegun_claim_idle = 20ms;
  auto lock = claim_desktop_for_session(state_, "mcp:1", new_flag());
  ASSERT_TRUE(lock);
  lock->reset();  // as its call's end would
  // A recording asks only the lock file, and a claimant that finds no claim finds the file free.
  EXPECT_TRUE(eventually([&] { return !claim(); }));
  EXPECT_TRUE(acquire_desktop_lock().has_value());
}

// A watcher with a day to wait still ends at once when its owner stops it, the claim left in place.
TEST_F(DesktopClaims, AStopRequestEndsTheWatcherOfAClaimThatStays) {
  state_->timings.unbegun_claim_idle = 24h;
  auto lock = claim_desktop_for_session(state_, "mcp:1", new_flag());
  ASSERT_TRUE(lock);
  ASSERT_EQ(state_->watcher_threads.size(), 1u);
  std::promise<void> stopped;
  std::future<void> done = stopped.get_future();
  std::thread stopper([&] {
    state_->watcher_threads.stop_all();
    stopped.set_value();
  });
  tavrin::test::get_or_abandon(done, "the claim watcher to end at its stop request");
  stopper.join();
  EXPECT_EQ(state_->watcher_threads.size(), 0u);
  EXPECT_TRUE(claim()) << "stopping the watcher does not end the claim";
}

TEST_F(DesktopClaims, TheSnapshotSaysWhatTheOverlaysShow) {
  using P = presentation::OverlayPresentation;
  struct Action {
    bool started = false;
    std::optional<std::pair<double, double>> point{};
    std::optional<std::chrono::seconds> stopped_ago{};
    std::optional<std::chrono::seconds> abandoned_ago{};
  };
  struct Case {
    const char* what;
    bool claim = false;
    bool begun = false;
    bool input_active = false;
    std::chrono::seconds claimed_ago{0};
    std::optional<std::pair<double, double>> claim_point;
    std::vector<Action> actions;
    OverlayPhase phase;
    bool owned;
    bool shortcut;
    std::optional<std::pair<double, double>> point;
  } cases[] = {
      {"nothing", false, false, false, 0s, {}, {}, OverlayPhase::Hidden, false, false, {}},
      {"claimed, no input", true, true, false, 0s, {}, {}, OverlayPhase::Hidden, false, false, {}},
      {"registered", true, false, false, 0s, {}, {Action{.point = std::pair{5.0, 6.0}}}, OverlayPhase::GettingReady,
       false, true, std::pair{5.0, 6.0}},
      {"driving", true, true, true, 0s, std::pair{1.0, 1.0}, {Action{.started = true, .point = std::pair{7.0, 8.0}}},
       OverlayPhase::InControl, true, true, std::pair{7.0, 8.0}},
      {"begun and quiet", true, true, true, 200s, std::pair{1.0, 1.0}, {}, OverlayPhase::InControl, true, true,
       std::pair{1.0, 1.0}},
      {"begun, quiet five minutes", true, true, true, 300s, {}, {}, OverlayPhase::Hidden, false, false, {}},
      {"unbegun, 9 s after input", true, false, true, 9s, {}, {}, OverlayPhase::InControl, true, true, {}},
      {"unbegun, 10 s after input", true, false, true, 10s, {}, {}, OverlayPhase::Hidden, false, false, {}},
      {"stopping", false, false, false, 0s, {}, {Action{.started = true, .point = std::pair{3.0, 4.0}, .stopped_ago = 0s}}, OverlayPhase::Stopping,
       false, false, std::pair{3.0, 4.0}},
      {"given up", false, false, false, 0s, {}, {Action{.started = true, .abandoned_ago = 29s}}, OverlayPhase::Interrupted, false,
       false, {}},
      {"given up long ago", false, false, false, 0s, {}, {Action{.started = true, .abandoned_ago = 30s}, Action{.abandoned_ago = 1s}},
       OverlayPhase::ActionPending, false, false, {}},
  };
  for (const Case& c : cases) {
    state_ = testing::broker_on_usable_desktop(threads_);
    std::vector<AbandonFlag> flags;
    auto taken = acquire_desktop_lock();
    ASSERT_TRUE(taken) << c.what;
    auto lock = std::make_shared<platform::FileLock>(std::move(*taken));
    {
      std::lock_guard claim_lock(state_->claim_mutex);
      if (c.claim) {
        DesktopClaim claim;
        claim.session_id = "s";
        claim.claimed_at = Clock::now() - c.claimed_ago;
        claim.lock = lock;
        claim.begun = c.begun;
        claim.input_active = c.input_active;
        claim.point = c.claim_point;
        state_->desktop_claim = claim;
      }
      std::lock_guard inflight(state_->inflight_mutex);
      for (const Action& a : c.actions) {
        flags.push_back(new_flag());
        InflightAction record;
        record.action_flag = flags.back();
        record.claim_lock = lock;
        record.input_started = a.started;
        record.point = a.point;
        if (a.stopped_ago) record.stopped_at = Clock::now() - *a.stopped_ago;
        if (a.abandoned_ago) record.abandoned_at = Clock::now() - *a.abandoned_ago;
        state_->inflight_actions.push_back(record);
      }
    }
    const P p = overlay_snapshot(*state_);
    EXPECT_EQ(p.phase, c.phase) << c.what;
    EXPECT_EQ(p.desktop_owned, c.owned) << c.what;
    EXPECT_EQ(p.stop_shortcut_wanted, c.shortcut) << c.what;
    ASSERT_EQ(p.point.has_value(), c.point.has_value()) << c.what;
    if (p.point) {
      EXPECT_EQ(std::pair(p.point->x, p.point->y), *c.point) << c.what;
    }
  }
}

TEST_F(DesktopClaims, AStopStoresItsMessageForEverySessionAndAUserStopClearsIt) {
  ASSERT_TRUE(touch_broker_session(*state_, "mcp:1", Clock::now()));
  begin("turn");
  stop_all_sessions(*state_, Clock::now(), std::string("overlay failed"));
  {
    std::lock_guard lock(state_->mutex);
    EXPECT_EQ(state_->cancel_messages.at("mcp:1"), "overlay failed");
    EXPECT_EQ(state_->cancel_messages.at("turn"), "overlay failed");
  }
  stop_all_sessions(*state_, Clock::now(), std::nullopt);
  std::lock_guard lock(state_->mutex);
  EXPECT_TRUE(state_->cancel_messages.empty());
  EXPECT_EQ(state_->cancelled_sessions.size(), 2u);
}

}  // namespace
}  // namespace tavrin::cua
