// Which account holds the other end of a loopback TCP connection, so that a listener can serve the user's own
// programs and close the door to every other account on the machine.
//
//   auto uid = platform::peer_uid(accepted_fd);
//   if (!uid || *uid != platform::own_uid()) close(accepted_fd);
#pragma once

#include <cstdint>

#include "core/error.hpp"

namespace tavrin::platform {

// The user id owning the peer's socket of the connected TCP socket `socket` (IPv4, IPv6 or IPv4-mapped IPv6):
// the kernel's socket diagnostics, asked for the one socket whose four-tuple mirrors this connection's. Fails when
// the peer's socket is gone (closed, in TIME_WAIT) or the kernel does not answer; callers then refuse the peer.
[[nodiscard]] Result<std::uint32_t> peer_uid(int socket);

// The account this process serves: its effective user id.
std::uint32_t own_uid();

}  // namespace tavrin::platform
