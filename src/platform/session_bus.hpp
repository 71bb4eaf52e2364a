// The session bus of the user's desktop, found without ever starting one: GLib's own lookup runs
// dbus-launch for a program that has no bus yet (one on an X display without a session, say), and the bus
// that starts is left running after the program.
//
//   if (auto address = platform::session_bus_address()) connect_to(*address);
#pragma once

#include <optional>
#include <string>

namespace tavrin::platform {

// DBUS_SESSION_BUS_ADDRESS when set and not empty; else "unix:path=$XDG_RUNTIME_DIR/bus" when that
// socket is there; else none.
std::optional<std::string> session_bus_address();

}  // namespace tavrin::platform
