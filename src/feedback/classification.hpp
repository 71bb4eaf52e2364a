// Stable error labels for feedback: the kinds of error an error text names ("timeout", "rate_limited",
// …, "http_503", "exit_1"), and the part of a model server's log written since its last start.
//
//   classify_error_text("HTTP 429 Too Many Requests")  -> "rate_limited, http_429"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::feedback {

// The labels of one error text joined with ", " (rule labels in table order, then the HTTP status, then the
// exit code), or none: also for a text that is blank or carries a credential.
std::optional<std::string> classify_error_text(std::string_view text);

// The classification of every log line that mentions an error keyword and yields labels, in line order;
// the same labels may come more than once.
std::vector<std::string> log_error_classes(std::string_view log);

// The log after its last start line ("=== … started at … ===") and true, or the whole log and false.
std::pair<std::string_view, bool> current_session_log(std::string_view log);

}  // namespace tavrin::feedback
