// The Radar analytics events ("radar_..."): which properties each may carry, which it must carry as text,
// and the value rules of every property key. Constant tables; the allowlist reads them for every name
// that begins "radar_".
//
//   radar_event_properties("radar_viewed")  -> {"scope", "surface", "operation_id", "actor"}
//   check_radar_properties("radar_viewed", {{"surface", "Todos"}})  -> "invalid Radar analytics property: surface"
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::analytics {

// The allowed property keys of a Radar event; none for any other name.
std::optional<std::span<const std::string_view>> radar_event_properties(std::string_view event);

// The value rules (a null value passes), then the event's required text properties; `ui_session_id` and
// `effective_locale` are left to the common check. The first failing key in byte order is reported.
[[nodiscard]] Status check_radar_properties(std::string_view event, const nlohmann::json& properties);

// A UUID in any of its standard text forms: hyphenated, 32 plain hexadecimal digits, braced, or as a URN
// ("urn:uuid:..."). Either letter case.
bool parses_as_uuid(std::string_view text);
// Exactly 64 hexadecimal digits, either letter case.
bool is_hex64(std::string_view text);
// A JSON number that reads as an unsigned integer: no sign, fraction or exponent, not text.
bool is_unsigned_integer(const nlohmann::json& value);

}  // namespace tavrin::analytics
