// ASCII-only character tests and case folding, for names and protocol tokens whose rules are defined on
// ASCII alone; unlike <cctype>, they never depend on the locale. Text to be shown or matched as words
// wants unicode_lowercase in core/text.hpp instead.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// `text` with A-Z lower-cased; every other byte kept.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
// `text` with a-z upper-cased; every other byte kept.
inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace tavrin
