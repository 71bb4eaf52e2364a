// The text helpers over the indexed element list the step agent shows its model: the normalisation its
// checks share, a step's focus words, the byte-budget clip that keeps the most useful lines, one
// element's line and the lines under it, and the "Observed since your last action" report.
//
//   auto [list, clipped] = clip_element_list(observation, 14000, step_focus_words(step));
//   std::string report = snapshot_diff(previous, observation);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cua/workflow_model.hpp"

namespace tavrin::cua::step_agent {

// Without U+200B–U+200F, U+202A–U+202E, U+2060–U+206F and U+FEFF.
std::string strip_invisible(std::string_view text);
// strip_invisible, trimmed, lower-cased.
std::string normalize_label(std::string_view text);
// Typography made plain, then normalize_label.
std::string normalize_loose(std::string_view text);
// The lower-cased plain-typography needle inside the lower-cased plain-typography haystack.
bool contains_normalized(std::string_view haystack, std::string_view needle);

// At most 12 distinct words longer than 2 bytes, sorted by byte value.
std::vector<std::string> step_focus_words(const ReplayStep& step);

struct ClippedList {
  std::string text;
  bool clipped = false;
};
ClippedList clip_element_list(std::string_view text, std::size_t budget, const std::vector<std::string>& focus_words);

// The role word of a list line: after its first "] ", up to a blank or a double quote, ASCII-lowercased.
std::string line_role_word(std::string_view line);

std::optional<std::string> find_element_line(std::string_view text, std::size_t index);
std::string element_subtree_lines(std::string_view text, std::size_t index);
std::string snapshot_diff(std::string_view previous, std::string_view current);

}  // namespace tavrin::cua::step_agent
