// A text cut at a separator into pieces, and pieces joined into a text, where the pieces are kept
// as they are (dotted API paths, address lists, a node's wrapped lines).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Every piece of `text` between separators, empty ones included: "a..b" gives "a", "", "b"; a text
// without the separator (an empty one too) is one piece.
inline std::vector<std::string> split_pieces(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// The pieces with `separator` between them, where a separator only ever follows some text: empty
// pieces before the first non-empty one add nothing.
inline std::string join_pieces(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (const std::string& piece : pieces) {
    if (!out.empty()) out += separator;
    out += piece;
  }
  return out;
}

}  // namespace tavrin
