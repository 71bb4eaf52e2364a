// The live desktop of an X server with an EWMH window manager: windows from _NET_CLIENT_LIST_STACKING
// (id = the client's XID, pid = _NET_WM_PID, app = the desktop entry's Name, else WM_CLASS), pictures
// through Composite, input through XTest (each burst followed by XSync), the clipboard owned in this
// process, programs started through GIO and accessibility over AT-SPI.
//
//   auto desktop = platform::x11::open_x11_desktop({});
//   if (!desktop) log(desktop.error().what());           // no X display
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/atspi/atspi_client.hpp"
#include "platform/computer_desktop.hpp"
#include "platform/x11/launcher.hpp"
#include "platform/x11/x11_clipboard.hpp"

namespace tavrin::platform::x11 {

struct X11DesktopTimings {
  // How long an activation may take the window manager before the window counts as refused.
  std::chrono::milliseconds activation_wait{1000};
  std::chrono::milliseconds activation_poll{10};
  // A key assignment for a character outside the keyboard map is changed only once the windows that got
  // its keys have answered a ping (and so have read those keys), or have gone; a window that has not
  // answered by this limit counts as one that no longer answers at all.
  std::chrono::milliseconds keymap_release_wait{30000};
  ClipboardTimings clipboard;
  atspi::AtspiTimings accessibility;
};

struct X11DesktopOptions {
  std::string display;  // empty: $DISPLAY
  X11DesktopTimings timings;
  // Where launches and the programs behind windows are looked for; none: this process's, read at each use.
  std::optional<LaunchEnvironment> launch;
  // Where its accessibility trees are read; none: this process's, read once as the desktop opens.
  std::optional<atspi::AtspiBuses> accessibility_buses;
  // What the waits for the window manager, the key readers and the accessibility walks are measured on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

[[nodiscard]] Result<std::shared_ptr<ComputerDesktop>> open_x11_desktop(X11DesktopOptions options);

// Whether the X display (empty: $DISPLAY) opens, and whether its server offers XTest: the display's name
// as the server gives it, or why it could not be opened.
struct XDisplayFacts {
  std::optional<std::string> name;
  std::string error;
  bool xtest = false;
};
XDisplayFacts probe_x_display(const std::string& display);

}  // namespace tavrin::platform::x11
