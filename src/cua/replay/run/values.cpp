#include "cua/replay/run/values.hpp"

#include <array>

#include "core/text.hpp"

namespace tavrin::cua::replay {

bool is_side_effecting_action(std::string_view action_type) {
  static constexpr std::array<std::string_view, 7> kSideEffecting = {
      "type", "click", "attach", "launch", "navigate", "key_press", "clear_document"};
  for (std::string_view action : kSideEffecting) {
    if (action == action_type) return true;
  }
  return false;
}

std::string clip_with_ellipsis(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  std::size_t scalars = 0;
  while (pos < text.size()) {
    if (scalars == limit) return std::string(text.substr(0, pos)) + "…";
    std::size_t length = 1;
    (void)decode_utf8_at(text, pos, length);
    pos += length == 0 ? 1 : length;
    ++scalars;
  }
  return std::string(text);
}

}  // namespace tavrin::cua::replay
