// A screen locker maps an override-redirect window over every monitor and takes the keyboard: keys sent
// then go into its password field, so the desktop must count as locked. The program's own overlays, which
// let input through, and windows that leave part of a monitor in view cover nothing.
#include <gtest/gtest.h>

#include "platform/desktop_session.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#undef Status

namespace tavrin::platform {
namespace {

Window override_window(Display* display, int x, int y, int width, int height) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, unsigned(width), unsigned(height), 0,
                                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XMapRaised(display, window);
  XSync(display, False);
  return window;
}

// A monitor given the server's one output takes the place of the output's own monitor, as xrandr
// --setmonitor does.
void set_monitor(Display* display, const char* name, int x, int y, int width, int height, bool with_output) {
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display, with_output ? 1 : 0);
  if (with_output) {
    XRRScreenResources* resources = XRRGetScreenResources(display, DefaultRootWindow(display));
    ASSERT_TRUE(resources != nullptr && resources->noutput > 0);
    monitor->outputs[0] = resources->outputs[0];
    XRRFreeScreenResources(resources);
  }
  monitor->name = XInternAtom(display, name, False);
  monitor->x = x;
  monitor->y = y;
  monitor->width = width;
  monitor->height = height;
  monitor->mwidth = width / 4;
  monitor->mheight = height / 4;
  XRRSetMonitor(display, DefaultRootWindow(display), monitor);
  XFree(monitor);
  XSync(display, False);
}

TEST(ScreenCover, ALockersWindowOverEveryMonitorCoversTheScreenAndOverlaysDoNot) {
  if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
  test::Xvfb server("1600x600x24");
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  Display* display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);
  EXPECT_FALSE(screen_covered(server.display())) << "an empty screen";

  // A click-through frame over the whole screen, as the computer-use overlay draws it.
  const Window overlay = override_window(display, 0, 0, 1600, 600);
  XShapeCombineRectangles(display, overlay, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XSync(display, False);
  EXPECT_FALSE(screen_covered(server.display())) << "an overlay that lets input through";

  const Window part = override_window(display, 0, 0, 1600, 599);
  EXPECT_FALSE(screen_covered(server.display())) << "a row of the screen is still in view";
  XDestroyWindow(display, part);

  const Window locker = override_window(display, 0, 0, 1600, 600);
  EXPECT_TRUE(screen_covered(server.display()));
  XUnmapWindow(display, locker);
  XSync(display, False);
  EXPECT_FALSE(screen_covered(server.display())) << "an unmapped locker";

  // Two monitors: a locker window on each covers the screen; one on the left alone does not.
  set_monitor(display, "left", 0, 0, 800, 600, true);
  set_monitor(display, "right", 800, 0, 800, 600, false);
  const Window left = override_window(display, 0, 0, 800, 600);
  EXPECT_FALSE(screen_covered(server.display())) << "the right monitor is in view";
  const Window right = override_window(display, 800, 0, 800, 600);
  EXPECT_TRUE(screen_covered(server.display()));

  XDestroyWindow(display, left);
  XDestroyWindow(display, right);
  XDestroyWindow(display, locker);
  XDestroyWindow(display, overlay);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace tavrin::platform
