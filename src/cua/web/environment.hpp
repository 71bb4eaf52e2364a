// The browser channel's environment overrides: a variable counts only when it is set, not empty and
// valid UTF-8.
#pragma once

#include <optional>
#include <string>

namespace tavrin::cua::web {

std::optional<std::string> environment_text(const char* name);

}  // namespace tavrin::cua::web
