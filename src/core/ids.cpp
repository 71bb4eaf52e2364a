#include "core/ids.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tavrin {
namespace {
namespace ids_impl {

bool is_hex_digit(char c, bool allow_upper) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (allow_upper && c >= 'A' && c <= 'F');
}

bool is_canonical_uuid(std::string_view text, bool allow_upper) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? text[i] != '-' : !is_hex_digit(text[i], allow_upper)) return false;
  }
  return true;
}

}  // namespace ids_impl
}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (!fill_random(b)) {
    // Without randomness no id, key or nonce is safe to make; there is no sensible way on.
    std::fputs("fatal: no random bytes for a UUID\n", stderr);
    std::abort();
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = hex_encode(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

bool is_uuid_v4(std::string_view text) {
  if (!ids_impl::is_canonical_uuid(text, false)) return false;
  const char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

bool is_uuid(std::string_view text) { return ids_impl::is_canonical_uuid(text, true); }

bool is_hex_id(std::string_view text, std::size_t digits) noexcept {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!ids_impl::is_hex_digit(c, true)) return false;
  }
  return true;
}

}  // namespace tavrin
