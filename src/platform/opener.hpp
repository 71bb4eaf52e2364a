// Opening a URL or a file with the user's chosen application: `xdg-open` (which honours BROWSER), or in
// a development build the program named by TAVRIN_OPENER (tests point it at a recorder). The target is passed as one argument, never through a
// shell, and the opener runs in a session of its own so that the browser it starts outlives us.
#pragma once

#include <string>
#include <string_view>

#include "core/build_kind.hpp"
#include "core/error.hpp"

namespace tavrin::platform {

// The opener to start: `override_program` (TAVRIN_OPENER's value, null when unset) when set in a
// development build, else xdg-open. A release build never hands pages or files to another program.
std::string opener_program(BuildKind build, const char* override_program);

// Starts the opener for `target` and returns without waiting for it. Refuses an empty target and one
// that begins with '-' (which the opener would read as an option).
[[nodiscard]] Status open_with_system_handler(std::string_view target);

}  // namespace tavrin::platform
