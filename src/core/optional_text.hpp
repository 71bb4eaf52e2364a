// Whether an optional text the user or a file supplied says anything: settings, titles and paths left
// out, empty or only white space all count as not given.
#pragma once

#include <optional>
#include <string>

#include "core/text.hpp"

namespace tavrin {

// Present and more than Unicode white space.
inline bool has_text(const std::optional<std::string>& text) { return text && !trim_unicode_space(*text).empty(); }

}  // namespace tavrin
