// Waiting for a window manager to take a test's X server: it owns the screen's WM_S<n> selection and names
// its check window in the root's _NET_SUPPORTING_WM_CHECK. Wakes on the X server's own notices (the
// selection's MANAGER message, the property's change) instead of running a program per look.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace tavrin::test {

// None once the manager `process` (already started on `display`) has taken the screen; otherwise why
// not: the display did not open, the process ended first (with its status), or `limit` passed, which
// only ends a desktop that already failed to come up.
std::optional<std::string> wait_for_window_manager(const std::string& display, const platform::ChildProcess& process,
                                                   std::chrono::steady_clock::duration limit);

}  // namespace tavrin::test
