#include "mcp/link_local.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace tavrin::mcp {
namespace {

bool is_link_local_v4(std::uint8_t first, std::uint8_t second) { return first == 169 && second == 254; }

bool starts_with(const std::array<std::uint8_t, 16>& bytes, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress address;
  std::copy(octets.begin(), octets.end(), address.bytes.begin());
  return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string copy(text);
  IpAddress address;
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

bool is_link_local_ip(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) return is_link_local_v4(b[0], b[1]);
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;           // fe80::/10
  if (starts_with(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return true;  // 64:ff9b:1::/48
  // ::/96 (IPv4-compatible), ::ffff:0:0/96 (IPv4-mapped) and 64:ff9b::/96 (NAT64): the last 32 bits.
  const bool compatible = std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; });
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  const bool nat64 = starts_with(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0});
  if (compatible || mapped || nat64) return is_link_local_v4(b[12], b[13]);
  if (b[0] == 0x20 && b[1] == 0x02) return is_link_local_v4(b[2], b[3]);  // 6to4: bits 16 to 47
  // Teredo carries the client's address with every bit inverted.
  if (starts_with(b, {0x20, 0x01, 0x00, 0x00})) return is_link_local_v4(~b[12] & 0xff, ~b[13] & 0xff);
  return false;
}

}  // namespace tavrin::mcp
