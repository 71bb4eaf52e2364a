// The source documents of a synthesis run and the test of which one holds a typed value: whole words
// with white space collapsed first, then letters and digits alone; a value of fewer than three letters or
// digits is found nowhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::cua {

// One document the recording read from or attached: its name as the model sees it, and its text.
struct CapturedSource {
  std::string label;
  std::string text;
  friend bool operator==(const CapturedSource&, const CapturedSource&) = default;
};

// White-space runs made one space, no space at either end, lower-cased (Unicode).
std::string normalize_match_text(std::string_view text);
// Lower-cased (Unicode), letters and digits only.
std::string alphanumeric_form(std::string_view text);
// The label of the first source that holds the value, or none.
std::optional<std::string> match_source_by_text(std::string_view value, const std::vector<CapturedSource>& sources);
// The preferred source first when one has exactly that label and holds the value, then all in order.
std::optional<std::string> find_value_source(std::string_view value, std::optional<std::string_view> preferred,
                                             const std::vector<CapturedSource>& sources);

// The text unchanged up to `limit` characters, else its first `limit` characters and "…".
std::string clip_with_ellipsis(std::string_view text, std::size_t limit);

}  // namespace tavrin::cua
