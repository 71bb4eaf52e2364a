// Google Calendar for the agent: `calendar.+agenda` (the coming days' events of every calendar in the
// user's list, or of one, sorted by start) and `calendar.+insert` (one timed event, with attendees and a
// Meet conference whose request id follows from the event's details), and what they read of the answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/google/helper_operations.hpp"

namespace tavrin::integrations::google {

// (id, summary) of one element of a calendar list's `items`; none without a string `id`. A summary
// that is not a string gives the id again.
std::optional<std::pair<std::string, std::string>> read_calendar_list_entry(const nlohmann::json& item);

// {"calendar", "end", "location", "start", "summary"} of one event; "(No title)" without a text summary.
nlohmann::json agenda_record(const nlohmann::json& event, const std::string& calendar_name);

// "2025-03-04T05:06:07Z" from whole Unix seconds (UTC, no fraction).
std::string utc_timestamp_text(std::uint64_t seconds);

// The first 16 bytes of the SHA-256 of the event's compact fingerprint, as 32 lowercase hex digits: the same
// details give the same id whatever the calendar or the attendees' order.
std::string meet_request_id(const std::string& summary, const std::string& start, const std::string& end,
                            const std::optional<std::string>& description, const std::optional<std::string>& location,
                            std::vector<std::string> attendees);

std::vector<GoogleHelperOperation> calendar_helper_operations();
Task<std::optional<HelperOutcome>> run_calendar_helper(const GoogleHelperServices& services, std::string name,
                                                       nlohmann::json arguments);

}  // namespace tavrin::integrations::google
