#include "platform/x11/bell.hpp"

#include <algorithm>

#include "platform/x11/display/x_display.hpp"

#include <X11/Xlib.h>
// Xlib's macro would hide ours.
#undef Status

namespace tavrin::platform::x11 {

Result<void> ring_bell(const std::string& display, int percent) {
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<XDisplay> connection, open_x_display(display, "bell"));
  XErrorTrap trap(connection->get());
  XBell(connection->get(), std::clamp(percent, -100, 100));
  if (trap.failed()) return fail("ring the bell: " + trap.error_text());
  return {};
}

}  // namespace tavrin::platform::x11
