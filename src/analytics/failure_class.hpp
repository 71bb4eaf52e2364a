// The short failure category analytics events carry (`failure_type`) in place of an error's text: the
// first built-in rule whose pattern occurs anywhere in the text, case-insensitively, else "unknown".
#pragma once

#include <string_view>

namespace tavrin::analytics {

// One of "rate_limit", "context_limit", "integrity", "permission", "timeout", "unavailable", "network",
// "cancelled", "unsupported" or "unknown"; lives as long as the process.
std::string_view classify_failure_text(std::string_view text);

}  // namespace tavrin::analytics
