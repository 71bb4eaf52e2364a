// The body of the desktop command `request_cua_permission`: on this platform every computer-use
// permission the interface asks about is granted and needs no settings page.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::app::commands {

// {"id", "granted": true, "needsSettings": false} for a known permission name; "Unknown CUA permission: "
// and the name otherwise.
[[nodiscard]] Result<nlohmann::ordered_json> parse_cua_permission(std::string_view name);

}  // namespace tavrin::app::commands
