// Which account holds the other end of a loopback TCP connection, so that a listener can serve the user's own
// programs and close the door to every other account on the machine, and which process holds it, so that what
// a caller took can end with that process.
//
//   auto uid = platform::peer_uid(accepted_fd);
//   if (!uid || *uid != platform::own_uid()) close(accepted_fd);
//   auto peer = platform::peer_socket(accepted_fd);              // later, while the connection is open:
//   auto caller = platform::open_socket_owner(peer->inode);      // a handle that tells when it ended
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::platform {

struct PeerSocket {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;  // the peer's socket, as its holder's /proc/<pid>/fd names it: socket:[inode]
};

// The owner and the inode of the peer's socket of the connected TCP socket `socket`, with peer_uid's rules.
[[nodiscard]] Result<PeerSocket> peer_socket(int socket);

// The user id owning the peer's socket of the connected TCP socket `socket` (IPv4, IPv6 or IPv4-mapped IPv6):
// the kernel's socket diagnostics, asked for the one socket whose four-tuple mirrors this connection's. Fails when
// the peer's socket is gone (closed, in TIME_WAIT) or the kernel does not answer; callers then refuse the peer.
[[nodiscard]] Result<std::uint32_t> peer_uid(int socket);

// The account this process serves: its effective user id.
std::uint32_t own_uid();

// A process that is not this one's child, held by a pidfd: a later process given the same id is never taken for
// it. Its descriptor becomes readable (POLLIN) when the process ends.
class ProcessHandle {
 public:
  ProcessHandle(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid() const { return pid_; }
  int fd() const { return fd_.get(); }
  // True once the process ended (a zombie included).
  bool ended() const;

 private:
  pid_t pid_;
  UniqueFd fd_;
};

// The process that has the socket `inode` open: this process first, then every process this account can look
// into; nothing when none has it (it was closed, or its holder ended). Several holders (a socket inherited
// across fork) give the first one found.
[[nodiscard]] Result<std::optional<ProcessHandle>> open_socket_owner(std::uint64_t inode);

}  // namespace tavrin::platform
