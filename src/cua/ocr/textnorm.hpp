// Text found again despite typographic variants (curly quotes, dashes, special spaces), and the cap on
// long texts handed to the agent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::cua::ocr {

// Special spaces become a space, curly apostrophes an apostrophe, dashes and the minus sign a
// hyphen-minus, curly quotation marks a quotation mark; every other character is kept.
std::string normalize_typography(std::string_view text);

// The byte range [start, end) of the first match of `needle` in `text` from byte `start` on: an exact,
// case-sensitive match first, else one of the typography-normalised forms. `start` must lie on a
// character boundary, at most at the end.
std::optional<std::pair<std::size_t, std::size_t>> find_text_tolerant(std::string_view text, std::string_view needle,
                                                                      std::size_t start);

// The text up to 20 000 characters; a longer one is cut there and ends in "\n…[truncated]".
std::string truncate_long_text(std::string text);

}  // namespace tavrin::cua::ocr
