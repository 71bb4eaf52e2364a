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
// Losing the server (it ended, or the socket broke) does not end the process either, as Xlib's default
// would: the connection is marked lost, says so in one log line, and from then on every request on it fails
// at once (traps report "the X display was lost"). Its owner sees `lost()` and ends its X work.
//
// A connection serves one thread at a time: a trap holds the errors of the requests its connection sends
// while it is set, whichever thread sends them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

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
  // Whether the server went away; once true, stays true.
  bool lost() const { return lost_.load(); }

 private:
  friend class XErrorTrap;
  friend struct ErrorRouting;
  friend Result<std::unique_ptr<XDisplay>> open_x_display(const std::string& name, std::string_view user);
  XDisplay(Display* display, std::string name, std::string user)
      : display_(display), name_(std::move(name)), user_(std::move(user)) {}

  Display* const display_;
  const std::string name_;  // as the server named it, for the log
  const std::string user_;  // what it serves, for the log
  std::atomic<bool> lost_ = false;
  XErrorTrap* innermost_ = nullptr;  // guarded by the error handler's lock
};

inline constexpr std::string_view kDisplayLostText = "the X display was lost";

// `name` empty: $DISPLAY. `user` names what the connection serves ("clipboard owner"), in the line logged
// when it is lost. Fails with "cannot open X display <name>" ("$DISPLAY" for the empty name).
[[nodiscard]] Result<std::unique_ptr<XDisplay>> open_x_display(const std::string& name, std::string_view user);

// Holds the errors of the requests sent on `display` (a connection opened by open_x_display) while it is
// set. Traps nest: an inner one takes the errors of its own requests, and the outer sees none of them.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for the server to have handled every request so far; whether one of them failed since the trap
  // was set or since the last call. Always true once the connection is lost.
  bool failed();
  // The error code `failed` saw (0: none, or the connection was lost), and the server's text for it
  // (kDisplayLostText for a lost connection).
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
