// The start sound of a recording: the X bell of the user's display.
#include "cua/recording_draft/store.hpp"
#include "platform/x11/display/x_display.hpp"

#include <X11/Xlib.h>
// Xlib's macro would hide our Status.
#undef Status

namespace tavrin::cua {

Status play_start_cue() {
  TAVRIN_ASSIGN_OR_RETURN(auto display, platform::x11::open_x_display("", "recording start cue"));
  platform::x11::XErrorTrap trap(display->get());
  XBell(display->get(), 0);
  if (trap.failed()) return fail(trap.error_text());
  return {};
}

}  // namespace tavrin::cua
