// A text's code points, and rewriting a text code point by code point, keeping the bytes of everything not
// rewritten as they were (bytes that are not UTF-8 included).
//
//   std::string out = rewrite_code_points(text, [](char32_t c, std::string& out) {
//     if (c != U'\u2019') return false;  // kept as it is
//     out += '\'';
//     return true;
//   });
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace tavrin {

// Each byte that starts no well-formed character counts as one U+FFFD, so that a count or a cut by these
// never splits a character.
inline std::vector<char32_t> utf8_code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, pos, length);
    out.push_back(c.value_or(U'\uFFFD'));
    pos += c ? length : 1;
  }
  return out;
}

// `rewrite(c, out)` appends what stands for `c` and answers true, or answers false to keep `c`'s own bytes.
template <class Rewrite>
std::string rewrite_code_points(std::string_view text, Rewrite&& rewrite) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, pos, length);
    if (!c) length = 1;
    if (!c || !rewrite(*c, out)) out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

}  // namespace tavrin
