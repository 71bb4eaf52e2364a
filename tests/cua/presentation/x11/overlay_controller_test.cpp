// What the overlay windows show and when they redraw, against an in-memory desktop of two monitors.
#include <algorithm>
#include <deque>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "core/owned_threads.hpp"
#include "cua/presentation/x11/overlay_windows.hpp"
#include "support/eventually.hpp"
#include "support/fontconfig_leak_suppression.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::presentation::x11 {
namespace {

using cua::presentation::ScreenPoint;

constexpr PixelRect kLeft{0, 0, 1920, 1080};
constexpr PixelRect kRight{1920, 0, 3200, 1024};

struct FakeSurface : OverlaySurface {
  struct Window {
    bool exists = false;
    bool visible = false;
    PixelRect rect{};
    std::string title{};
    int displays = 0;
  };
  std::vector<MonitorArea> screens{{kLeft, {0, 0, 1920, 1040}}, {kRight, kRight}};
  std::optional<PixelRect> foreground;
  Window frame, banner;
  // The window manager keeps the frame a little smaller than asked for.
  bool frame_shrinks = false;
  bool display_fails = false;
  bool restore_fails = false;
  int swaps = 0;
  int restores = 0;
  std::vector<std::string> order;

  Window& of(OverlayWindow w) { return w == OverlayWindow::Frame ? frame : banner; }
  std::vector<MonitorArea> monitors() override { return screens; }
  std::optional<PixelRect> foreground_window() override { return foreground; }
  int dpi() override { return 96; }
  Status create_window(OverlayWindow w, PixelRect rect) override {
    of(w) = Window{true, false, rect};
    return {};
  }
  void destroy_window(OverlayWindow w) override { of(w) = Window{}; }
  void set_visible(OverlayWindow w, bool visible) override { of(w).visible = visible; }
  std::optional<PixelRect> window_rect(OverlayWindow w) override {
    if (!of(w).exists) return std::nullopt;
    return of(w).rect;
  }
  Status set_title(OverlayWindow w, const std::string& title) override {
    of(w).title = title;
    return {};
  }
  Status display(OverlayWindow w, PixelRect rect, const std::vector<std::uint32_t>& argb) override {
    EXPECT_EQ(argb.size(), static_cast<std::size_t>(rect.width()) * rect.height());
    if (display_fails) return fail("BadAlloc");
    ++of(w).displays;
    if (w == OverlayWindow::Frame && frame_shrinks) rect.bottom -= 10;
    of(w).rect = rect;
    return {};
  }
  // Run by the tick while a window shows.
  std::function<void()> on_raise;
  int raises = 0;
  void raise_visible() override {
    ++raises;
    if (on_raise) on_raise();
  }
  void swap_in_agent_cursor() override {
    ++swaps;
    order.push_back("swap");
  }
  bool restore_system_cursors() override {
    ++restores;
    order.push_back("restore");
    return !restore_fails;
  }
};

OverlayPresentation showing(OverlayPhase phase, bool owned = true, std::optional<ScreenPoint> point = std::nullopt) {
  OverlayPresentation p;
  p.phase = phase;
  p.desktop_owned = owned;
  p.stop_shortcut_wanted = true;
  p.point = point;
  return p;
}

class OverlayWindowsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSurface> surface_ = std::make_shared<FakeSurface>();
  std::shared_ptr<OverlayController> windows_ = std::make_shared<OverlayController>(
      surface_,
      OverlayOptions{{}, std::chrono::milliseconds(400), [this](const std::string& line) { log_.push_back(line); }, {}, {}});
  std::vector<std::string> log_;
};

TEST_F(OverlayWindowsTest, AFirstHiddenShowMakesBothWindowsDrawsTheFrameOnceAndShowsNothing) {
  ASSERT_TRUE(windows_->show_computer_use_overlay(OverlayPresentation{}));
  EXPECT_TRUE(surface_->frame.exists && surface_->banner.exists);
  EXPECT_FALSE(surface_->frame.visible || surface_->banner.visible);
  EXPECT_EQ(surface_->frame.displays, 1);
  EXPECT_EQ(surface_->frame.rect, kLeft) << "the primary monitor without a point or a foreground window";
  for (int i = 0; i < 3; ++i) windows_->tick();
  EXPECT_EQ(surface_->frame.displays, 1);
  EXPECT_EQ(surface_->banner.displays, 0);
  EXPECT_EQ(surface_->swaps, 0) << "the desktop is not owned";
}

TEST_F(OverlayWindowsTest, WhatEachPhaseShows) {
  struct Case {
    OverlayPhase phase;
    bool owned;
    bool frame;
    std::string title;
  } cases[] = {
      {OverlayPhase::GettingReady, false, true, "Getting ready \u00B7 Esc to stop"},
      {OverlayPhase::InControl, true, true, "Tavrin in control \u00B7 Esc to stop"},
      {OverlayPhase::ActionPending, false, false, "Action pending \u00B7 Esc to stop"},
      {OverlayPhase::ActionPending, true, true, "Action pending \u00B7 Esc to stop"},
      {OverlayPhase::Hidden, false, false, "Action pending \u00B7 Esc to stop"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(windows_->show_computer_use_overlay(showing(c.phase, c.owned)));
    EXPECT_EQ(surface_->frame.visible, c.frame) << static_cast<int>(c.phase);
    EXPECT_EQ(surface_->banner.visible, c.phase != OverlayPhase::Hidden) << static_cast<int>(c.phase);
    EXPECT_EQ(surface_->banner.title, c.title) << static_cast<int>(c.phase);
  }
}

TEST_F(OverlayWindowsTest, TheTickKeepsWhateverShowsOnTopTheBannerAloneToo) {
  struct Case {
    OverlayPhase phase;
    bool owned;
    bool raised;
  } cases[] = {
      {OverlayPhase::InControl, true, true},
      {OverlayPhase::ActionPending, false, true},  // the banner without the frame
      {OverlayPhase::Hidden, false, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(windows_->show_computer_use_overlay(showing(c.phase, c.owned)));
    surface_->raises = 0;
    windows_->tick();
    EXPECT_EQ(surface_->raises > 0, c.raised) << static_cast<int>(c.phase) << " owned " << c.owned;
  }
}

TEST_F(OverlayWindowsTest, TheOverlaysGoToTheMonitorOfThePointOrOfTheForegroundWindow) {
  surface_->foreground = PixelRect{2000, 100, 2600, 500};
  ASSERT_TRUE(windows_->show_computer_use_overlay(showing(OverlayPhase::InControl)));
  EXPECT_EQ(surface_->frame.rect, kRight);
  EXPECT_EQ(surface_->banner.rect.top, 12);
  EXPECT_GT(surface_->banner.rect.left, kRight.left);

  ASSERT_TRUE(windows_->show_computer_use_overlay(showing(OverlayPhase::InControl, true, ScreenPoint{-500.4, 300})));
  EXPECT_EQ(surface_->frame.rect, kLeft) << "a point outside every monitor picks the nearest";
  EXPECT_LT(surface_->banner.rect.right, kLeft.right);

  // The same monitor: neither the frame nor the banner is drawn again.
  const int frames = surface_->frame.displays;
  const int banners = surface_->banner.displays;
  ASSERT_TRUE(windows_->show_computer_use_overlay(showing(OverlayPhase::InControl, true, ScreenPoint{700, 800})));
  EXPECT_EQ(surface_->frame.displays, frames);
  EXPECT_EQ(surface_->banner.displays, banners);
}

TEST_F(OverlayWindowsTest, TheTickFollowsTheForegroundWindowToAnotherMonitorAndNeverLoopsOnAShrunkFrame) {
  ASSERT_TRUE(windows_->show_computer_use_overlay(showing(OverlayPhase::InControl)));
  EXPECT_EQ(surface_->frame.rect, kLeft);
  surface_->foreground = PixelRect{2000, 100, 2600, 500};
  windows_->tick();
  EXPECT_EQ(surface_->frame.rect, kRight);
  EXPECT_GE(surface_->banner.rect.left, kRight.left);

  surface_->frame_shrinks = true;
  surface_->foreground = PixelRect{10, 10, 100, 100};
  for (int i = 0; i < 4; ++i) windows_->tick();
  const int after_move = surface_->frame.displays;
  for (int i = 0; i < 4; ++i) windows_->tick();
  EXPECT_EQ(surface_->frame.displays, after_move) << "one redraw per monitor rectangle";
}

TEST_F(OverlayWindowsTest, AFailedTimerRedrawIsReportedAndTriedAgainOnTheNextTick) {
  ASSERT_TRUE(windows_->show_computer_use_overlay(showing(OverlayPhase::InControl)));
  surface_->display_fails = true;
  surface_->foreground = PixelRect{2000, 100, 2600, 500};
  windows_->tick();
  // The banner's timer failed after the frame's; the slot keeps the latest.
  EXPECT_EQ(windows_->take_pending_overlay_error(), "Computer-use banner could not be displayed: BadAlloc");
  EXPECT_EQ(windows_->take_pending_overlay_error(), std::nullopt) << "taking empties the slot";
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.front(), "[cua] Computer-use frame could not be displayed: BadAlloc");
  surface_->display_fails = false;
  windows_->tick();
  EXPECT_EQ(surface_->frame.rect, kRight);
}

TEST_F(OverlayWindowsTest, TheAgentCursorFollowsDesktopOwnershipAndAFailedRestoreIsTriedAgain) {
  ASSERT_TRUE(windows_->show_computer_use_overlay(showing(OverlayPhase::GettingReady, false)));
  EXPECT_EQ(surface_->swaps, 0);
  ASSERT_TRUE(windows_->show_computer_use_overlay(showing(OverlayPhase::InControl, true)));
  EXPECT_EQ(surface_->swaps, 1);
  ASSERT_TRUE(windows_->show_computer_use_overlay(showing(OverlayPhase::InControl, true)));
  EXPECT_EQ(surface_->swaps, 1) << "swapped once per change of ownership";

  surface_->restore_fails = true;
  ASSERT_TRUE(windows_->show_computer_use_overlay(showing(OverlayPhase::Stopping, false)));
  EXPECT_EQ(surface_->restores, 1);
  EXPECT_TRUE(windows_->view().cursor_swapped);
  surface_->order.clear();
  surface_->restore_fails = false;
  ASSERT_TRUE(windows_->show_computer_use_overlay(showing(OverlayPhase::Stopping, false)));
  EXPECT_EQ(surface_->order, (std::vector<std::string>{"restore"})) << "the next show tries again";
  EXPECT_FALSE(windows_->view().cursor_swapped);
  ASSERT_TRUE(windows_->show_computer_use_overlay(showing(OverlayPhase::InControl, true)));
  EXPECT_EQ(surface_->swaps, 2);

  windows_->hide_computer_use_overlay();
  EXPECT_EQ(surface_->restores, 3);
  EXPECT_FALSE(surface_->frame.exists || surface_->banner.exists);
  windows_->hide_computer_use_overlay();
  EXPECT_EQ(surface_->restores, 3) << "hiding nothing does nothing";
}

TEST_F(OverlayWindowsTest, AFailedFirstShowLeavesNothingBehind) {
  surface_->display_fails = true;
  auto shown = windows_->show_computer_use_overlay(showing(OverlayPhase::InControl));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().what(), "Computer-use frame could not be displayed: BadAlloc");
  EXPECT_FALSE(surface_->frame.exists || surface_->banner.exists);
  EXPECT_FALSE(windows_->view().exists);
  windows_->hide_computer_use_overlay();
  surface_->display_fails = false;
  ASSERT_TRUE(windows_->show_computer_use_overlay(showing(OverlayPhase::InControl)));
  EXPECT_TRUE(surface_->frame.visible);
}

TEST_F(OverlayWindowsTest, ABannerWithoutRoomFailsTheShowAndKeepsItsOldPicture) {
  ASSERT_TRUE(windows_->show_computer_use_overlay(showing(OverlayPhase::GettingReady, false)));
  const PixelRect before = surface_->banner.rect;
  surface_->screens = {{kLeft, {0, 0, 60, 1040}}};
  auto shown = windows_->show_computer_use_overlay(showing(OverlayPhase::InControl));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().what(), "The selected display has no room for Computer Use feedback");
  EXPECT_EQ(surface_->banner.rect, before);
  const int draws = windows_->view().banner_draws;
  windows_->tick();
  EXPECT_EQ(windows_->view().banner_draws, draws) << "not retried on the same work area";
}

bool ticker_running() {
  const std::vector<std::string> names = test::other_thread_names();
  return std::find(names.begin(), names.end(), "overlay-ticker") != names.end();
}

// The ticker posts ticks to the window thread (here the test's) while the windows exist, and the hide
// stops and joins it.
TEST(OverlayTicker, PostsTicksWhileTheWindowsExistAndStopsWithTheirHide) {
  auto surface = std::make_shared<FakeSurface>();
  std::mutex mutex;
  std::deque<std::function<void()>> posted;  // guarded by mutex
  OverlayOptions options;
  options.tick_period = std::chrono::milliseconds(1);
  options.app_threads = std::make_shared<OwnedThreads>();
  options.run_on_main_thread = [&](std::function<void()> work) -> Status {
    std::lock_guard lock(mutex);
    posted.push_back(std::move(work));
    return {};
  };
  auto windows = std::make_shared<OverlayController>(surface, options);
  auto next_tick = [&]() -> std::function<void()> {
    std::lock_guard lock(mutex);
    if (posted.empty()) return nullptr;
    auto work = std::move(posted.front());
    posted.pop_front();
    return work;
  };
  ASSERT_TRUE(windows->show_computer_use_overlay(showing(OverlayPhase::InControl)));
  EXPECT_EQ(surface->frame.rect, kLeft);
  surface->foreground = PixelRect{2000, 100, 2600, 500};
  std::function<void()> tick;
  ASSERT_TRUE(test::eventually([&] { return (tick = next_tick()) != nullptr; }));
  tick();
  EXPECT_EQ(surface->frame.rect, kRight) << "the posted tick follows the foreground window";

  windows->hide_computer_use_overlay();
  EXPECT_TRUE(test::eventually([] { return !ticker_running(); })) << "joined by the hide";
  {
    std::lock_guard lock(mutex);
    posted.clear();
  }
  ASSERT_TRUE(windows->show_computer_use_overlay(showing(OverlayPhase::InControl)));
  ASSERT_TRUE(test::eventually([&] { return next_tick() != nullptr; })) << "the next windows start it again";
  windows.reset();
  EXPECT_TRUE(test::eventually([] { return !ticker_running(); })) << "joined by the controller's end";
  EXPECT_EQ(options.app_threads->size(), 0u);
}

// Windows whose ticker cannot start would never follow their monitor: the show fails and leaves none.
TEST(OverlayTicker, AShowWhoseTickerCannotStartFailsAndLeavesNothing) {
  auto surface = std::make_shared<FakeSurface>();
  std::vector<std::string> log;
  OverlayOptions options;
  options.app_threads = std::make_shared<OwnedThreads>();
  options.run_on_main_thread = [](std::function<void()>) -> Status { return {}; };
  options.log_line = [&](const std::string& line) { log.push_back(line); };
  options.start_thread = [](OwnedThreads&, std::string, std::function<void(std::stop_token)>) -> Status {
    return fail("start thread: Resource temporarily unavailable");
  };
  auto windows = std::make_shared<OverlayController>(surface, options);
  Status shown = windows->show_computer_use_overlay(showing(OverlayPhase::InControl));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().what(), "Computer-use frame monitor timer could not start");
  EXPECT_FALSE(surface->frame.exists || surface->banner.exists);
  EXPECT_FALSE(windows->view().exists);
  EXPECT_EQ(surface->restores, 1) << "the agent cursor swapped in by the show is taken back";
  EXPECT_EQ(windows->take_pending_overlay_error(), std::nullopt);
  EXPECT_EQ(log, std::vector<std::string>{"[cua] overlay timers: start thread: Resource temporarily unavailable"});
}

// A tick run on the ticker's own thread holds the controller as its last holder lets go: the controller
// ends there, and the application's owner joins the ticker.
TEST(OverlayTicker, AControllerThatEndsOnTheTickerLeavesItToTheApplicationsOwner) {
  auto surface = std::make_shared<FakeSurface>();
  auto app_threads = std::make_shared<OwnedThreads>();
  std::promise<void> in_tick;
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::once_flag first;
  surface->on_raise = [&] {
    std::call_once(first, [&] {
      in_tick.set_value();
      released.wait();
    });
  };
  OverlayOptions options;
  options.tick_period = std::chrono::milliseconds(1);
  options.app_threads = app_threads;
  options.run_on_main_thread = [](std::function<void()> work) -> Status {
    work();
    return {};
  };
  auto windows = std::make_shared<OverlayController>(surface, options);
  ASSERT_TRUE(windows->show_computer_use_overlay(showing(OverlayPhase::InControl)));
  in_tick.get_future().wait();
  windows.reset();  // the tick holds the last
  let_go.set_value();
  ASSERT_TRUE(test::eventually([&] { return app_threads->size() == 1; })) << "the ticker went to the app's owner";
  app_threads->stop_all();
  EXPECT_TRUE(test::eventually([] { return !ticker_running(); }));
  EXPECT_EQ(app_threads->size(), 0u);
}

}  // namespace
}  // namespace tavrin::cua::presentation::x11
