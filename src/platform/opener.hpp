// Opening a URL or a file with the user's chosen application: a web address with the user's BROWSER when
// that is set, anything else with `xdg-open`, or in a development build the program named by
// TAVRIN_OPENER (tests point it at a recorder). xdg-open consults BROWSER only after the desktop's own
// handler, so on a desktop with a browser installed a BROWSER of the user's choice would go unused. The target is passed as one argument, never through a
// shell, and the opener runs in a session of its own so that the browser it starts outlives us.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/build_kind.hpp"
#include "core/error.hpp"

namespace tavrin::platform {

// The opener to start: `override_program` (TAVRIN_OPENER's value, null when unset) when set in a
// development build, else xdg-open. A release build never hands pages or files to another program.
std::string opener_program(BuildKind build, const char* override_program);

// The command line that opens the web address `target` with BROWSER's value, as xdg-open reads it: the
// first of its ':'-separated entries, with "%s" (a whole word) replaced by the address, else the address
// after the entry, which is then one program path (it may hold spaces). None for a target that is not an
// http or https address, or when BROWSER is unset or blank.
std::optional<std::vector<std::string>> browser_command(const char* browser, std::string_view target);

// The command line that opens `target`: the development build's TAVRIN_OPENER, else the BROWSER command
// for a web address, else xdg-open; the target is always one argument of it.
std::vector<std::string> opener_command(std::string_view target);

// Starts the opener for `target` and returns without waiting for it. Refuses an empty target and one
// that begins with '-' (which the opener would read as an option).
[[nodiscard]] Status open_with_system_handler(std::string_view target);

}  // namespace tavrin::platform
