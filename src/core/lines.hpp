// A text cut into its lines, for scanning logs, trees and files line by line without copying them.
#pragma once

#include <string_view>
#include <vector>

namespace tavrin {

// The lines of `text`, each without its line feed and a carriage return just before that; a carriage
// return elsewhere stays in its line. A final line feed ends the last line and starts no empty one; an
// empty text has no line.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace tavrin
