// Which network addresses count as public: a fetch on the user's behalf of an address the agent or a
// message named must never reach this machine, the local network or any other non-public range.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tavrin::web {

bool is_blocked_ipv4(const std::array<std::uint8_t, 4>& octets);
// IPv6 ranges that are not public, and the IPv4 address embedded in the IPv4-compatible, IPv4-mapped,
// NAT64 (64:ff9b::/96), 6to4 and Teredo forms judged by the IPv4 rule.
bool is_blocked_ipv6(const std::array<std::uint8_t, 16>& bytes);
// An address in text form (dotted IPv4 or IPv6, brackets allowed); text that is no address is blocked.
bool is_blocked_address(std::string_view address);

}  // namespace tavrin::web
