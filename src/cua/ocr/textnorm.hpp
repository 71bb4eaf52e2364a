// Text found again despite typographic variants (curly quotes, dashes, special spaces), the cap on long
// texts handed to the agent, the page addresses of a workflow's recorded steps and the parsing of a
// user's or a model's extension list ("*.PDF, .docx" gives pdf, docx).
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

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

// Adds the `selector.url` text of every step (of a workflow's `steps` array) whose `instructionEdited`
// is not true; anything that is not a step object, a selector object or a text adds nothing.
void collect_unedited_step_urls(const nlohmann::json& steps, std::unordered_set<std::string>& urls);

// Walks a comma-separated extension list: each entry trimmed, leading "*." and "." removed, lower-cased;
// entries left empty are skipped.
struct ExtensionCursor {
  std::string_view rest;
  bool done = false;
};
// The next clean extension, or none at the end of the list.
std::optional<std::string> next_extension(ExtensionCursor& cursor);

}  // namespace tavrin::cua::ocr
