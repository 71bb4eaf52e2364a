// Small value helpers of a replay run: which actions leave a side effect, clipping texts for report lines,
// the tolerant comparison of an entered and a read-back value and the folding of typography to ASCII.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::cua::replay {

// "type", "click", "attach", "launch", "navigate", "key_press", "clear_document", compared exactly.
bool is_side_effecting_action(std::string_view action_type);

// The text when it has at most `limit` Unicode scalar values, else its first `limit` and "…".
std::string clip_with_ellipsis(std::string_view text, std::size_t limit);

}  // namespace tavrin::cua::replay
