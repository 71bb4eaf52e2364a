// Helpers the fuzz targets share: splitting one input into parts and scripted upstreams.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::fuzz {

// The input cut into pieces of 1 to `max` bytes, the sizes drawn from `seed`.
inline std::vector<std::string> cut(std::string_view bytes, std::uint8_t seed, std::size_t max = 16) {
  std::vector<std::string> pieces;
  std::uint32_t state = seed * 2654435761u + 1;
  while (!bytes.empty()) {
    state = state * 1103515245u + 12345u;
    const std::size_t take = std::min<std::size_t>(bytes.size(), 1 + (state >> 16) % max);
    pieces.emplace_back(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  return pieces;
}

// The input before the first occurrence of `separator` and the rest after it; all of it is the first
// part when there is no separator.
inline std::pair<std::string_view, std::string_view> split_once(std::string_view bytes, std::string_view separator) {
  const auto at = bytes.find(separator);
  if (at == std::string_view::npos) return {bytes, {}};
  return {bytes.substr(0, at), bytes.substr(at + separator.size())};
}

}  // namespace tavrin::fuzz
