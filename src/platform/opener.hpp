// Opening a URL or a file with the user's chosen application: `xdg-open`, or the program named by
// TAVRIN_OPENER (tests point it at a recorder). The target is passed as one argument, never through a
// shell, and the opener runs in a session of its own so that the browser it starts outlives us.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace tavrin::platform {

// Starts the opener for `target` and returns without waiting for it. Refuses an empty target and one
// that begins with '-' (which the opener would read as an option).
[[nodiscard]] Status open_with_system_handler(std::string_view target);

}  // namespace tavrin::platform
