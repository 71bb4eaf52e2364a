// The component entries of feedback diagnostics: the wanted items of the status report with their state,
// their version and detail code in plain token form only, and their error reduced to a redacted single
// line (for the few components whose error texts may travel) or to error labels.
#pragma once

#include <string_view>
#include <vector>

#include "feedback/report.hpp"
#include "status/items.hpp"

namespace tavrin::feedback {

// One entry per item whose id is wanted, in group and item order; an id in two groups gives two entries.
std::vector<FeedbackComponent> feedback_component_entries(const std::vector<status::StatusGroup>& groups,
                                                          const std::vector<std::string_view>& wanted_ids);

// 1 to 100 bytes of ASCII letters, digits, "+", "-", ".", "_".
bool is_feedback_token(std::string_view text);

// A free text that may travel: none of "[", "{", a line feed or a carriage return, at most 4096 bytes,
// then redacted; none otherwise.
std::optional<std::string> feedback_log_message(std::string_view text);

}  // namespace tavrin::feedback
