// What the Calendar tools read of the user's calendar list.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::integrations::google {

// (id, summary) of one element of a calendar list's `items`; none without a string `id`. A summary
// that is not a string gives the id again.
std::optional<std::pair<std::string, std::string>> read_calendar_list_entry(const nlohmann::json& item);

}  // namespace tavrin::integrations::google
