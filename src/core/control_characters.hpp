// Whether a text holds a control character, for names and ids that must stay on one line and cannot
// drive a terminal.
#pragma once

#include <string_view>

namespace tavrin {

// True when `text` has a C0 control (below 0x20), DEL, or a C1 control (U+0080 to U+009F, which UTF-8
// writes as C2 80 to C2 9F).
inline bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace tavrin
