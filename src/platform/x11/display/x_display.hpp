// Every connection Tavrin makes to an X server is opened here, and X protocol errors on them become values.
// Xlib's default error handler ends the process on any failed request; on a connection opened here a
// failed request goes to the innermost XErrorTrap set on that connection, and is dropped when none is set.
// Connections of other code keep whatever handler was installed before.
//
//   auto display = open_x_display("");             // "": $DISPLAY
//   if (!display) return std::unexpected(display.error());
//   XErrorTrap trap((*display)->get());
//   XGetWindowAttributes((*display)->get(), window, &attributes);
//   if (trap.failed()) return fail(trap.error_text());
//
// A connection serves one thread at a time: a trap holds the errors of the requests its connection sends
// while it is set, whichever thread sends them.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"

typedef struct _XDisplay Display;

namespace tavrin::platform::x11 {

class XErrorTrap;

// One open connection, closed when the object goes.
class XDisplay {
 public:
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* get() const { return display_; }

 private:
  friend class XErrorTrap;
  friend struct ErrorRouting;
  friend Result<std::unique_ptr<XDisplay>> open_x_display(const std::string& name);
  explicit XDisplay(Display* display) : display_(display) {}

  Display* const display_;
  XErrorTrap* innermost_ = nullptr;  // guarded by the error handler's lock
};

// `name` empty: $DISPLAY. Fails with "cannot open X display <name>" ("$DISPLAY" for the empty name).
[[nodiscard]] Result<std::unique_ptr<XDisplay>> open_x_display(const std::string& name);

// Holds the errors of the requests sent on `display` (a connection opened by open_x_display) while it is
// set. Traps nest: an inner one takes the errors of its own requests, and the outer sees none of them.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for the server to have handled every request so far; whether one of them failed since the trap
  // was set or since the last call.
  bool failed();
  // The error code `failed` saw (0: none), and the server's text for it.
  int error_code() const { return code_; }
  std::string error_text() const;

 private:
  friend struct ErrorRouting;

  Display* const display_;
  XDisplay* owner_ = nullptr;
  XErrorTrap* outer_ = nullptr;
  int caught_ = 0;  // guarded by the error handler's lock
  int code_ = 0;
};

}  // namespace tavrin::platform::x11
