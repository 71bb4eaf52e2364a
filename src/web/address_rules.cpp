#include "web/address_rules.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace tavrin::web {
namespace {

bool has_prefix(const std::array<std::uint8_t, 16>& bytes, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

std::array<std::uint8_t, 4> last_four(const std::array<std::uint8_t, 16>& b) { return {b[12], b[13], b[14], b[15]}; }

}  // namespace

bool is_blocked_ipv4(const std::array<std::uint8_t, 4>& o) {
  const std::uint8_t a = o[0];
  const std::uint8_t b = o[1];
  const std::uint8_t c = o[2];
  return a == 0 || a == 10 || a == 127 || a >= 224 ||  // this network, private, loopback, multicast and above
         (a == 100 && (b & 0xc0) == 64) ||             // 100.64.0.0/10 shared
         (a == 169 && b == 254) ||                     // link-local
         (a == 172 && (b & 0xf0) == 16) ||             // 172.16.0.0/12
         (a == 192 && b == 0 && c == 2) ||             // documentation
         (a == 192 && b == 168) ||                     // private
         (a == 198 && (b & 0xfe) == 18) ||             // 198.18.0.0/15 benchmarking
         (a == 198 && b == 51 && c == 100) ||          // documentation
         (a == 203 && b == 0 && c == 113);             // documentation
}

bool is_blocked_ipv6(const std::array<std::uint8_t, 16>& b) {
  if (has_prefix(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return true;  // 64:ff9b:1::/48
  if (has_prefix(b, {0x20, 0x01, 0x0d, 0xb8})) return true;              // 2001:db8::/32
  if ((b[0] & 0xfe) == 0xfc) return true;                                 // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                 // fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;                 // fec0::/10
  if (b[0] == 0xff) return true;                                          // multicast
  const bool zero_upper = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (zero_upper && (b[15] & 0xfe) == 0) return true;  // :: and ::1
  const bool first_five_zero = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  if (first_five_zero && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff))) {
    return is_blocked_ipv4(last_four(b));
  }
  if (has_prefix(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return is_blocked_ipv4(last_four(b));
  if (b[0] == 0x20 && b[1] == 0x02) return is_blocked_ipv4({b[2], b[3], b[4], b[5]});
  if (has_prefix(b, {0x20, 0x01, 0x00, 0x00})) {
    auto inverted = last_four(b);
    for (auto& octet : inverted) octet = static_cast<std::uint8_t>(~octet);
    return is_blocked_ipv4(inverted);
  }
  return false;
}

bool is_blocked_address(std::string_view address) {
  std::string text(address);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return is_blocked_ipv4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return is_blocked_ipv6(v6);
  return true;
}

}  // namespace tavrin::web
