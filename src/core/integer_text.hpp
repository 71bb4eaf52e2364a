// A whole decimal number written as text, as outside services send them ("+5", "-12", "200").
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace tavrin {

// The number `text` is, all of it: digits after at most one sign ("+-5" and " 5" are no number), within
// the 64-bit range.
inline std::optional<std::int64_t> parse_int64_text(std::string_view text) {
  if (text.starts_with("+")) {
    text.remove_prefix(1);
    if (text.starts_with("-")) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tavrin
