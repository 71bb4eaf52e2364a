// The built-in allowlist of product-analytics events: every event name the program may send, the
// properties each may carry and the value rules of the properties that have one. Unknown events and
// properties are refused, never trimmed. Pure and lock-free; the tables are constant data.
//
//   validate_analytics_event({.event = "first_open"})                         -> ok
//   validate_analytics_event({.event = "first_open", .properties = {{"x", 1}}}) -> "analytics property is not allowlisted: x"
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "analytics/capture_request.hpp"
#include "core/error.hpp"

namespace tavrin::analytics {

// The allowed property keys of a name in the main table (the "radar_" events have their own); none when
// it is not there.
std::optional<std::span<const std::string_view>> analytics_event_allowlist(std::string_view event);

// The whole check: the name, the setup context, the event rules, then each property in byte order.
[[nodiscard]] Status validate_analytics_event(const CaptureRequest& request);
// The same for an event without setup context, as native and queued events are.
[[nodiscard]] Status validate_analytics_event(std::string_view event, const nlohmann::json& properties);

// Null, booleans, numbers, texts of at most 160 bytes, arrays of at most 20 such values (nested too).
[[nodiscard]] Status check_analytics_value(const nlohmann::json& value);

// The personal-cloud events' own check: the four events, each with all of its properties as texts
// from their vocabularies.
bool personal_metric_is_valid(std::string_view event, const nlohmann::json& properties);

}  // namespace tavrin::analytics
