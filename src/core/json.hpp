// Strict JSON parsing on nlohmann-json. The library on its own keeps the last of two equal keys and
// throws on bad input; these helpers refuse duplicate object keys at any depth and report every
// problem as an Error that says where it is: "invalid JSON at byte 9 (line 2, column 2): duplicate key \"a\"".
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin {

// Error codes: "json_syntax" and "json_duplicate_key". Comments and trailing commas are syntax errors.
[[nodiscard]] Result<nlohmann::json> parse_json_strict(std::string_view text);
// The same, keeping object members in document order.
[[nodiscard]] Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text);

}  // namespace tavrin
