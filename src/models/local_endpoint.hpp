// Where the on-device model servers listen.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin::models {

// The port named by environment variable `name`, read at every call: trimmed, an optional "+", then
// 1 to 65535 in decimal. Unset or not UTF-8 gives `fallback` silently; anything else that does not
// parse (0 included: nothing can be reached there) gives `fallback` after a warning on standard error.
std::uint16_t env_port(std::string_view name, std::uint16_t fallback);

}  // namespace tavrin::models
