// Pointer input on an Xvfb of the test's own, as a window of the test receives it: the events an
// application under the pointer is given, with the button state each one carries.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "cua/computer/live.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#undef Status

namespace tavrin::cua::computer {
namespace {

using namespace std::chrono_literals;

struct PointerEvent {
  int type = 0;
  int x = 0;
  int y = 0;
  unsigned state = 0;
};

// A window over the whole screen that takes every button and motion event.
class PointerReader {
 public:
  explicit PointerReader(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 640, 480, 0, 0, 0);
    XSelectInput(display_, window_, ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    XIfEvent(display_, &event, [](Display*, XEvent* e, XPointer) -> Bool { return e->type == MapNotify; }, nullptr);
    XSync(display_, False);
  }
  ~PointerReader() { XCloseDisplay(display_); }

  std::vector<PointerEvent> read() {
    XSync(display_, False);
    std::vector<PointerEvent> events;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ButtonPress || event.type == ButtonRelease) {
        events.push_back({event.type, event.xbutton.x, event.xbutton.y, event.xbutton.state});
      } else if (event.type == MotionNotify) {
        events.push_back({event.type, event.xmotion.x, event.xmotion.y, event.xmotion.state});
      }
    }
    return events;
  }

 private:
  Display* const display_;
  Window window_ = 0;
};

TEST(PointerInput, ADragHoldsTheLeftButtonFromItsStartPointToItsEndPoint) {
  if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
  test::Xvfb server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  PointerReader reader(server.display());
  platform::x11::X11DesktopOptions options;
  options.display = server.display();
  auto desktop = platform::x11::open_x11_desktop(options);
  ASSERT_TRUE(desktop) << desktop.error().what();
  DesktopContext context;
  context.desktop = *desktop;
  context.timings.glide_step = 0ms;
  context.timings.after_glide = 0ms;
  context.timings.drag_pause = 0ms;

  ASSERT_TRUE(drag_pointer(context, 20, 30, 300, 200));
  const std::vector<PointerEvent> events = reader.read();
  std::vector<PointerEvent> buttons;
  std::size_t held_moves = 0;
  bool pressed = false;
  for (const PointerEvent& event : events) {
    if (event.type != MotionNotify) {
      buttons.push_back(event);
      pressed = event.type == ButtonPress;
    } else if (pressed) {
      EXPECT_NE(event.state & Button1Mask, 0u) << "a move at (" << event.x << ", " << event.y
                                               << ") while the drag holds the button";
      ++held_moves;
    }
  }
  ASSERT_EQ(buttons.size(), 2u) << "one press and one release";
  EXPECT_EQ(buttons[0].type, ButtonPress);
  EXPECT_EQ(std::pair(buttons[0].x, buttons[0].y), std::pair(20, 30));
  EXPECT_EQ(buttons[1].type, ButtonRelease);
  EXPECT_EQ(std::pair(buttons[1].x, buttons[1].y), std::pair(300, 200));
  EXPECT_NE(buttons[1].state & Button1Mask, 0u) << "the release is of the button the drag held";
  EXPECT_GE(held_moves, 4u) << "the glide to the end point runs with the button down";
}

}  // namespace
}  // namespace tavrin::cua::computer
