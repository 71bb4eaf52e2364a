// Technical texts on their way into status items: cut to a bounded length, the user's home folder and
// name replaced, and anything that looks like a credential dropped whole.
//
//   item.error = redact_home_paths(log_tail);  // none when it names a secret
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::status {

inline constexpr std::size_t kStatusTextChars = 300;

// At most `max_chars` characters (not bytes); a longer text ends in "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars);
// Trimmed, screened for secrets, home folder → "~", user name → "<user>", cut to 300 characters.
std::optional<std::string> redact_home_paths(std::string_view text);
std::optional<std::string> redact_error_text(const Error& error);
// The present parts redacted and joined with " | ", cut to 300 characters; none when nothing remains.
std::optional<std::string> join_status_details(std::initializer_list<std::optional<std::string_view>> parts);

std::string capitalize_first(std::string_view text);
std::string channel_display_name(std::string_view channel);

}  // namespace tavrin::status
