// The overlays on a real X server of the test's own: they show in the window tree, every click goes
// through them to the window below, the agent cursor comes and goes, and a compositor blends the glow.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "cua/presentation/x11/stop_overlay_window.hpp"
#include "cua/presentation/x11/x11_overlay.hpp"
#include "platform/x11/display/x_display.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#undef Status

extern char** environ;

namespace tavrin::cua::presentation::x11 {
namespace {

using tavrin::test::eventually;

std::string window_tree(const std::string& display) {
  return test::run_program("/usr/bin/env", {"xwininfo", "-root", "-tree"}, {{"DISPLAY", display}}).out;
}

bool xdotool(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> all{"xdotool"};
  all.insert(all.end(), args.begin(), args.end());
  return test::run_program("/usr/bin/env", all, {{"DISPLAY", display}}).status == 0;
}

// The top-level windows of a class, in stacking order.
std::vector<::Window> windows_of_class(Display* display, const char* window_class) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  std::vector<::Window> found;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count; ++i) {
    XClassHint hint{};
    if (XGetClassHint(display, children[i], &hint)) {
      if (hint.res_class && std::string(hint.res_class) == window_class) found.push_back(children[i]);
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  if (children) XFree(children);
  return found;
}

// A top-level window found by its class.
::Window find_by_class(Display* display, const char* window_class) {
  const std::vector<::Window> found = windows_of_class(display, window_class);
  return found.empty() ? 0 : found.front();
}

// The part of a resource id that names the connection it was made on; connections open at the same time
// have different ones.
XID connection_of(Display* display, XID id) { return id & ~display->resource_mask; }

int bounding_rectangles(Display* display, ::Window window) {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering);
  if (rects) XFree(rects);
  return count;
}

int pointer_width(Display* display) {
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  if (!image) return 0;
  const int w = image->width;
  XFree(image);
  return w;
}

OverlayPresentation in_control() {
  OverlayPresentation p;
  p.phase = OverlayPhase::InControl;
  p.desktop_owned = true;
  p.stop_shortcut_wanted = true;
  return p;
}

// Another program's window under the overlays, counting the clicks it gets.
struct WindowBelow {
  Display* display;
  ::Window window;
  explicit WindowBelow(const std::string& name) : display(XOpenDisplay(name.c_str())) {
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 480, 0, 0, 0xFFFFFF);
    XSelectInput(display, window, ButtonPressMask);
    XMapWindow(display, window);
    XSync(display, False);
  }
  ~WindowBelow() { XCloseDisplay(display); }
  std::vector<std::pair<int, int>> clicks() {
    std::vector<std::pair<int, int>> out;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ButtonPress) out.emplace_back(event.xbutton.x, event.xbutton.y);
    }
    return out;
  }
};

class X11Overlays : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_NEED_PROGRAMS({"Xvfb", "xvfb"}, {"xdotool", "xdotool"}, {"xwininfo", "x11-utils"});
    server_.emplace();
    ASSERT_FALSE(server_->display().empty());
    // Opened as Tavrin opens its own: a window that goes while the test looks at it fails a request,
    // which must not end the test's process.
    auto connection = platform::x11::open_x_display(server_->display(), "test");
    ASSERT_TRUE(connection) << connection.error().what();
    connection_ = std::move(*connection);
    display_ = connection_->get();
  }
  void TearDown() override { windows_.reset(); }
  void make_windows() {
    auto marker = [path = marker_] { return std::optional(path); };
    windows_ = std::make_shared<OverlayController>(x11_overlay_surface(server_->display(), marker),
                                                   OverlayOptions{});
  }

  test::TempDir temp_{"tavrin-x11-overlay"};
  std::filesystem::path marker_ = temp_.path() / "computer-use" / "cursor-swap";
  std::optional<test::Xvfb> server_;
  std::unique_ptr<platform::x11::XDisplay> connection_;
  Display* display_ = nullptr;
  std::shared_ptr<OverlayController> windows_;
};

TEST_F(X11Overlays, ShowInTheWindowTreeAndLetEveryClickThroughToTheWindowBelow) {
  WindowBelow below(server_->display());
  const int system_pointer = pointer_width(display_);
  make_windows();
  ASSERT_TRUE(windows_->show_computer_use_overlay(in_control()));

  const std::string tree = window_tree(server_->display());
  EXPECT_NE(tree.find("\"Tavrin Screen Highlight\": (\"tavrin\" \"TavrinCuaFrame\")  640x480+0+0"), std::string::npos)
      << tree;
  EXPECT_NE(tree.find("\"Tavrin in control"), std::string::npos) << tree;
  EXPECT_NE(tree.find("(\"tavrin\" \"TavrinCuaBanner\")"), std::string::npos) << tree;
  const ::Window frame = find_by_class(display_, "TavrinCuaFrame");
  ASSERT_NE(frame, 0u);
  EXPECT_EQ(bounding_rectangles(display_, frame), 4) << "without a compositor only the 2 px band shows";

  // On the left band, on the banner and in the middle of the screen.
  for (auto [x, y] : {std::pair{1, 240}, std::pair{320, 30}, std::pair{320, 240}}) {
    ASSERT_TRUE(xdotool(server_->display(), {"mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
    std::vector<std::pair<int, int>> got;
    ASSERT_TRUE(eventually([&] {
      auto more = below.clicks();
      got.insert(got.end(), more.begin(), more.end());
      return !got.empty();
    })) << x << "," << y;
    EXPECT_EQ(got.front(), (std::pair{x, y}));
  }

  EXPECT_TRUE(std::filesystem::exists(marker_)) << "the agent cursor is installed while the desktop is owned";
  EXPECT_EQ(pointer_width(display_), agent_cursor_size(0, 96));
  windows_->hide_computer_use_overlay();
  EXPECT_FALSE(std::filesystem::exists(marker_));
  const int restored = pointer_width(display_);
  EXPECT_GT(restored, 0);
  EXPECT_NE(restored, agent_cursor_size(0, 96));
  EXPECT_NE(system_pointer, 0);
  EXPECT_EQ(window_tree(server_->display()).find("TavrinCua"), std::string::npos) << "both windows are gone";
}

// The pill's place on the screen, read from the server.
std::optional<std::pair<int, int>> top_left_of(Display* display, ::Window window) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(display, window, &a)) return std::nullopt;
  return std::pair{a.x, a.y};
}

TEST_F(X11Overlays, TheStopPillTakesAClickAsAStopAndADragAsAMoveAndGoesWhenTheRecordingStops) {
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto pill = open_x11_stop_overlay({.display = server_->display(), .tick = std::chrono::milliseconds(400),
                                     .watch = std::chrono::milliseconds(20)},
                                    stop_requested, stopped);
  ::Window window = 0;
  ASSERT_TRUE(eventually([&] { return (window = find_by_class(display_, "TavrinStopOverlay")) != 0; }));
  // Top right of the only monitor, taking the pointer (unlike the click-through overlays).
  ASSERT_TRUE(eventually([&] { return top_left_of(display_, window) == std::pair{640 - 356, 16}; }));
  EXPECT_NE(window_tree(server_->display()).find("\"Tavrin\": (\"tavrin\" \"TavrinStopOverlay\")  340x60"),
            std::string::npos);
  EXPECT_GT(bounding_rectangles(display_, window), 4) << "without a compositor the pill's shape is cut out";

  // A drag moves it and asks nothing.
  ASSERT_TRUE(xdotool(server_->display(), {"mousemove", "300", "40", "mousedown", "1"}));
  ASSERT_TRUE(xdotool(server_->display(), {"mousemove", "200", "200"}));
  ASSERT_TRUE(xdotool(server_->display(), {"mousemove", "150", "300", "mouseup", "1"}));
  ASSERT_TRUE(eventually([&] { return top_left_of(display_, window) == std::pair{284 - 150, 16 + 260}; }));
  EXPECT_FALSE(stop_requested->load());

  // A click on it asks the recording to stop; the stop closes it.
  ASSERT_TRUE(xdotool(server_->display(), {"mousemove", "200", "300", "click", "1"}));
  ASSERT_TRUE(eventually([&] { return stop_requested->load(); }));
  stopped->store(true);
  ASSERT_TRUE(eventually([&] { return pill->finished(); }));
  EXPECT_EQ(find_by_class(display_, "TavrinStopOverlay"), 0u);
}

// Nothing more can be recorded without the display: the pill asks for the stop a click would and goes,
// and the overlay frame, asked again, opens nothing on the dead display.
TEST_F(X11Overlays, WhenTheXServerGoesThePillAsksForTheStopAndEnds) {
  make_windows();
  ASSERT_TRUE(windows_->show_computer_use_overlay(in_control()));
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto pill = open_x11_stop_overlay({.display = server_->display(), .watch = std::chrono::milliseconds(20)},
                                    stop_requested, stopped);
  ASSERT_TRUE(eventually([&] { return find_by_class(display_, "TavrinStopOverlay") != 0; }));

  server_->kill();
  ASSERT_TRUE(eventually([&] { return pill->finished(); })) << "the pill's thread ends by itself";
  EXPECT_TRUE(stop_requested->load());
  EXPECT_FALSE(stopped->load());
  // The shown overlay cannot be drawn again, and says why: the display is gone, not too small.
  OverlayPresentation waiting = in_control();
  waiting.phase = OverlayPhase::ActionPending;
  auto redrawn = windows_->show_computer_use_overlay(waiting);
  ASSERT_FALSE(redrawn);
  EXPECT_EQ(redrawn.error().what(), "the X display was lost");
  windows_->hide_computer_use_overlay();
  auto again = windows_->show_computer_use_overlay(in_control());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), "Computer-use frame creation failed: cannot open X display " + server_->display());

  // A pill for a recording started now says which X call failed.
  ::testing::internal::CaptureStderr();
  auto late = open_x11_stop_overlay({.display = server_->display()}, stop_requested, stopped);
  ASSERT_TRUE(eventually([&] { return late->finished(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[cua] stop overlay: XOpenDisplay failed (cannot open X display " +
                                                         server_->display() + "); stop via hotkey only\n");
}

TEST_F(X11Overlays, AClickRippleComesAndGoesOnItsOwnAndTheNextOneUsesTheSameConnection) {
  // Slowed down so that a loaded machine still sees it.
  ClickRipples ripples(server_->display(), std::chrono::milliseconds(250));
  ripples.show(100, 100);
  std::vector<::Window> first;
  EXPECT_TRUE(eventually([&] { return !(first = windows_of_class(display_, "TavrinCuaRipple")).empty(); }));
  EXPECT_TRUE(eventually([&] { return windows_of_class(display_, "TavrinCuaRipple").empty(); }));

  ripples.show(200, 200);
  std::vector<::Window> next;
  EXPECT_TRUE(eventually([&] { return !(next = windows_of_class(display_, "TavrinCuaRipple")).empty(); }));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(next.size(), 1u);
  // A connection opened anew after the first closed could take its place, and would hand out the same
  // ids again in the same order; the kept one goes on with the next.
  EXPECT_EQ(connection_of(display_, next[0]), connection_of(display_, first[0]));
  EXPECT_GT(next[0], first[0]);
}

TEST_F(X11Overlays, ABurstOfClickRipplesIsDrawnOnOneConnectionAndGoesWithItsOwner) {
  // Frames that outlast the test: the rings stay until their owner goes.
  auto ripples = std::make_unique<ClickRipples>(server_->display(), std::chrono::hours(1));
  for (int x : {100, 250, 400}) ripples->show(x, 200);
  std::vector<::Window> rings;
  ASSERT_TRUE(eventually([&] { return (rings = windows_of_class(display_, "TavrinCuaRipple")).size() == 3; }));
  for (::Window ring : rings) EXPECT_EQ(connection_of(display_, ring), connection_of(display_, rings[0]));
  const std::string tree = window_tree(server_->display());
  EXPECT_NE(tree.find("\"Tavrin Click\": (\"tavrin\" \"TavrinCuaRipple\")"), std::string::npos) << tree;

  ripples.reset();
  EXPECT_TRUE(windows_of_class(display_, "TavrinCuaRipple").empty());
}

TEST_F(X11Overlays, AStartAfterACrashPutsTheSystemPointerBack) {
  make_windows();
  ASSERT_TRUE(windows_->show_computer_use_overlay(in_control()));
  ASSERT_TRUE(std::filesystem::exists(marker_));
  windows_.reset();  // the run ends without taking its cursor back
  auto marker = [path = marker_] { return std::optional(path); };
  EXPECT_TRUE(repair_agent_cursor(server_->display(), marker));
  EXPECT_FALSE(std::filesystem::exists(marker_));
  EXPECT_TRUE(repair_agent_cursor(server_->display(), marker)) << "nothing left to repair";
}

TEST_F(X11Overlays, WithACompositorTheWholeGlowIsBlended) {
  TAVRIN_NEED_PROGRAMS({"xcompmgr", "xcompmgr"});
  pid_t compositor = -1;
  std::vector<std::string> args{"xcompmgr", "-d", server_->display()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_EQ(posix_spawnp(&compositor, "xcompmgr", nullptr, nullptr, argv.data(), environ), 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{compositor};
  const Atom selection = XInternAtom(display_, "_NET_WM_CM_S0", False);
  ASSERT_TRUE(eventually([&] { return XGetSelectionOwner(display_, selection) != 0; }));

  make_windows();
  ASSERT_TRUE(windows_->show_computer_use_overlay(in_control()));
  const ::Window frame = find_by_class(display_, "TavrinCuaFrame");
  ASSERT_NE(frame, 0u);
  EXPECT_EQ(bounding_rectangles(display_, frame), 1) << "the whole monitor, blended by its alpha";
  WindowBelow below(server_->display());
  XRaiseWindow(display_, frame);
  XSync(display_, False);
  ASSERT_TRUE(xdotool(server_->display(), {"mousemove", "320", "240", "click", "1"}));
  EXPECT_TRUE(eventually([&] { return !below.clicks().empty(); })) << "clicks still go through";
}

}  // namespace
}  // namespace tavrin::cua::presentation::x11
