#include "support/window_manager.hpp"

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

#include "platform/x11/display/x_display.hpp"

namespace tavrin::test {

namespace {

bool screen_taken(Display* display, Atom selection, Atom check) {
  if (XGetSelectionOwner(display, selection) == None) return false;
  platform::x11::XErrorTrap trap(display);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int got = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                     &format, &count, &after, &data);
  const bool named = got == Success && type == XA_WINDOW && format == 32 && count == 1;
  if (data != nullptr) XFree(data);
  return named && !trap.failed();
}

}  // namespace

std::optional<std::string> wait_for_window_manager(const std::string& display_name,
                                                   const platform::ChildProcess& process,
                                                   std::chrono::steady_clock::duration limit) {
  auto opened = platform::x11::open_x_display(display_name, "test window manager");
  if (!opened) return opened.error().what();
  Display* display = (*opened)->get();
  // Selected before the first look, so that a change between the look and the wait still wakes it.
  XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask | StructureNotifyMask);
  const std::string selection_name = "WM_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, selection_name.c_str(), False);
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!screen_taken(display, selection, check)) {
    if (auto status = process.try_wait()) {
      return "the window manager ended before it took the screen (status " + std::to_string(*status) + ")";
    }
    if (std::chrono::steady_clock::now() >= deadline) return "the window manager did not take the screen";
    // A tenth of a second at most between looks at the process, which sends no X notice when it ends.
    if (XPending(display) == 0) {
      pollfd ready{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
      ::poll(&ready, 1, 100);
    }
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::test
