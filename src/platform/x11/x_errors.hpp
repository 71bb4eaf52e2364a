// X protocol errors on our own connections become values instead of Xlib's default (which ends the
// process). Connections of other code keep whatever handler was installed before.
//
//   adopt_display(display);
//   XErrorTrap trap(display);
//   XGetWindowAttributes(display, window, &attributes);
//   if (trap.failed()) ...
#pragma once

#include <X11/Xlib.h>
#undef Status

namespace tavrin::platform::x11 {

// Routes the errors of `display` to the trap of the thread that made the request.
void adopt_display(Display* display);
void forget_display(Display* display);

class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  // Waits for the server to have handled every request so far; whether one of them failed since the trap
  // was set.
  bool failed();
  int error_code() const { return code_; }

 private:
  Display* display_;
  int code_ = 0;
};

}  // namespace tavrin::platform::x11
