// A window's picture on an X server without Composite, where the window's pixels can only be read from
// the screen: what lies on top of the window never shows in it (the server blacks out the parts of a
// window that others cover).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/x11/x11_desktop.hpp"
#include "support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace tavrin::platform::x11 {
namespace {

// A window of one colour, override-redirect so that no window manager is needed; shown at once.
Window solid_window(Display* display, int x, int y, int width, int height, unsigned long colour) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = colour;
  const Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, unsigned(width), unsigned(height), 0,
                                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel,
                                      &attributes);
  XMapRaised(display, window);
  XSync(display, False);
  return window;
}

// The pixels of the picture that are mostly of the one channel given (0 red, 1 green).
std::size_t pixels_of(const DesktopPicture& picture, int channel) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
    count += picture.rgba[i + channel] > 200 && picture.rgba[i + 1 - channel] < 60 && picture.rgba[i + 2] < 60;
  }
  return count;
}

TEST(WindowCaptureWithoutComposite, AWindowOnTopIsLeftOutAndOneBelowIsNot) {
  if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
  test::Xvfb server("640x480x24", {}, {"-extension", "Composite"});
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  Display* display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);
  int opcode = 0, event = 0, error = 0;
  ASSERT_FALSE(XQueryExtension(display, "Composite", &opcode, &event, &error)) << "the server still offers Composite";

  X11DesktopOptions options;
  options.display = server.display();
  options.accessibility_buses = atspi::AtspiBuses{};
  auto desktop = open_x11_desktop(std::move(options));
  ASSERT_TRUE(desktop) << desktop.error().what();

  // A red window below, the green one captured, a red one over its right half.
  solid_window(display, 0, 0, 300, 200, 0xFF0000);
  const Window captured = solid_window(display, 50, 50, 200, 100, 0x00FF00);
  auto whole = (*desktop)->capture_window(std::uint32_t(captured));
  ASSERT_TRUE(whole) << whole.error().what();
  EXPECT_EQ(pixels_of(*whole, 1), 200u * 100u) << "a window below covers nothing";
  const Window cover = solid_window(display, 150, 0, 300, 300, 0xFF0000);
  auto covered = (*desktop)->capture_window(std::uint32_t(captured));
  ASSERT_TRUE(covered) << covered.error().what();
  EXPECT_EQ(pixels_of(*covered, 0), 0u) << "the covering window's pixels are not the window's";
  EXPECT_EQ(pixels_of(*covered, 1), 100u * 100u) << "the uncovered half is kept";

  XDestroyWindow(display, cover);
  XCloseDisplay(display);
}

// The window in front for the keyboard is the one the window manager names active only while the input
// focus is in it: a manager moves the focus first, and typing must not go on into the window it moved to.
TEST(ForegroundWindow, IsNoneWhileTheInputFocusIsInAnotherWindow) {
  if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
  test::Xvfb server("640x480x24");
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  Display* display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);
  X11DesktopOptions options;
  options.display = server.display();
  options.accessibility_buses = atspi::AtspiBuses{};
  auto desktop = open_x11_desktop(std::move(options));
  ASSERT_TRUE(desktop) << desktop.error().what();

  const Window named = solid_window(display, 0, 0, 100, 100, 0xFF0000);
  const Window other = solid_window(display, 200, 0, 100, 100, 0x00FF00);
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  XChangeProperty(display, DefaultRootWindow(display), active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&named), 1);
  XSetInputFocus(display, named, RevertToParent, CurrentTime);
  XSync(display, False);
  EXPECT_EQ((*desktop)->foreground_window(), std::optional<std::uint32_t>(named));

  XSetInputFocus(display, other, RevertToParent, CurrentTime);
  XSync(display, False);
  EXPECT_EQ((*desktop)->foreground_window(), std::nullopt);

  // Once the manager names the window it focused, that one is in front.
  XChangeProperty(display, DefaultRootWindow(display), active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&other), 1);
  XSync(display, False);
  EXPECT_EQ((*desktop)->foreground_window(), std::optional<std::uint32_t>(other));
  XCloseDisplay(display);
}

}  // namespace
}  // namespace tavrin::platform::x11
