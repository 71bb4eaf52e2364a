// An app's icon from the windows the window manager lists, on an Xvfb of the test's own: windows that close
// while the list is walked are passed over and the walk goes on to the app's own window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/x11/screen_frames.hpp"
#include "support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace tavrin::platform::x11 {
namespace {

// An unmapped window of this process with a 32 x 32 icon of one opaque colour (0xRRGGBB).
Window window_with_icon(Display* display, unsigned long colour) {
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  std::vector<long> icon = {32, 32};
  icon.resize(2 + 32 * 32, static_cast<long>(0xFF000000 | colour));
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(icon.data()), static_cast<int>(icon.size()));
  return window;
}

TEST(ClientWindowIcon, WindowsThatCloseDuringTheWalkArePassedOver) {
  if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
  test::Xvfb server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  Display* display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);

  // One window closed before the walk reads it, one that closes while it does, and the one that stays.
  const Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(display, gone);
  const Window closing = window_with_icon(display, 0x0000FF);
  const Window kept = window_with_icon(display, 0x00FF00);
  const std::vector<long> clients = {static_cast<long>(gone), static_cast<long>(closing), static_cast<long>(kept)};
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_CLIENT_LIST", False), XA_WINDOW,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(clients.data()), 3);
  XSync(display, False);

  auto screen = X11ScreenFrames::open(server.display());
  ASSERT_TRUE(screen) << screen.error().what();
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  int asked = 0;
  // Between reading the window's process and its icon, the first window of ours closes.
  auto icon = (*screen)->client_window_icon([&](const std::filesystem::path& exe) {
    if (++asked == 1) {
      XDestroyWindow(display, closing);
      XSync(display, False);
    }
    return exe == self;
  });
  EXPECT_EQ(asked, 2) << "both windows of ours are asked about";
  ASSERT_TRUE(icon) << "the window that stayed has an icon";
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ((std::vector<std::uint8_t>(icon->rgba.begin(), icon->rgba.begin() + 4)),
            (std::vector<std::uint8_t>{0x00, 0xFF, 0x00, 0xFF}))
      << "the icon is the kept window's";

  XDestroyWindow(display, kept);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace tavrin::platform::x11
