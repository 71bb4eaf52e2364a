// Link-local address test of the tool dispatcher's URL checks: a fetch may reach loopback and private
// hosts but never a link-local one (cloud metadata services live there), in any IPv6 form that
// carries such an IPv4 address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::mcp {

// An IPv4 or IPv6 address in network byte order; IPv4 uses the first four bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  // Dotted IPv4 or textual IPv6 (inet_pton's forms); nothing for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
};

// IPv4 169.254.0.0/16; IPv6 fe80::/10 and 64:ff9b:1::/48; and the IPv4 address embedded in an
// IPv4-compatible (::/96), IPv4-mapped (::ffff:0:0/96) or NAT64 (64:ff9b::/96) address, a 6to4
// address (2002::/16, bits 16 to 47) or a Teredo address (2001:0::/32, the last 32 bits inverted),
// judged by the IPv4 rule.
bool is_link_local_ip(const IpAddress& address);

}  // namespace tavrin::mcp
