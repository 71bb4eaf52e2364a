#include "platform/socket_peer.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace tavrin::platform {
namespace {

struct Endpoint {
  int family = 0;
  std::array<std::uint32_t, 4> address{};  // network order, as the diagnostics carry it
  std::uint16_t port = 0;                  // network order
};

bool is_v4_mapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

// An IPv6 address of the IPv4-mapped form as the IPv4 address it stands for.
void unmap(Endpoint& endpoint) {
  in6_addr address;
  std::memcpy(address.s6_addr, endpoint.address.data(), 16);
  if (endpoint.family != AF_INET6 || !is_v4_mapped(address)) return;
  endpoint.family = AF_INET;
  endpoint.address = {endpoint.address[3], 0, 0, 0};
}

Result<Endpoint> endpoint_of(const sockaddr_storage& storage) {
  Endpoint out;
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    out.family = AF_INET;
    out.address[0] = in.sin_addr.s_addr;
    out.port = in.sin_port;
    return out;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    out.family = AF_INET6;
    out.port = in6.sin6_port;
    std::memcpy(out.address.data(), in6.sin6_addr.s6_addr, 16);
    // A dual-stack listener sees an IPv4 peer as ::ffff:a.b.c.d, while the peer's own socket may be IPv4.
    unmap(out);
    return out;
  }
  return fail("not a TCP/IP socket");
}

bool same_endpoint(const Endpoint& a, const Endpoint& b) {
  return a.family == b.family && a.port == b.port && a.address == b.address;
}

// A socket that belongs to a live process: not listening, not a request still in the handshake, not in TIME_WAIT
// (whose diagnostics carry no owner).
bool has_owner(std::uint8_t state) {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_SYN_SENT:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

// Whether the process `pid` has a descriptor open on the socket `link` names ("socket:[<inode>]").
bool holds_socket(pid_t pid, const std::string& link) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  char target[64];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) == link.size() && link.compare(0, link.size(), target, n) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::optional<pid_t> as_pid(const char* name) {
  pid_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [last, error] = std::from_chars(name, end, pid);
  if (error != std::errc() || last != end || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

bool ProcessHandle::ended() const {
  pollfd watched{fd_.get(), POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&watched, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

Result<std::optional<ProcessHandle>> open_socket_owner(std::uint64_t inode) {
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  std::optional<pid_t> owner;
  if (holds_socket(::getpid(), link)) owner = ::getpid();
  if (!owner) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return fail(errno_error("open /proc", errno));
    while (const dirent* entry = ::readdir(proc)) {
      const std::optional<pid_t> pid = as_pid(entry->d_name);
      if (pid && *pid != ::getpid() && holds_socket(*pid, link)) {
        owner = pid;
        break;
      }
    }
    ::closedir(proc);
  }
  if (!owner) return std::optional<ProcessHandle>();
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, *owner, 0)));
  if (!fd) {
    if (errno == ESRCH) return std::optional<ProcessHandle>();
    return fail(errno_error("pidfd_open", errno));
  }
  // Looked at again through the handle's process: an id reused between the scan and the open holds no such socket.
  if (!holds_socket(*owner, link)) return std::optional<ProcessHandle>();
  return std::optional<ProcessHandle>(ProcessHandle(*owner, std::move(fd)));
}

Result<std::uint32_t> peer_uid(int socket) {
  TAVRIN_ASSIGN_OR_RETURN(PeerSocket peer, peer_socket(socket));
  return peer.uid;
}

Result<PeerSocket> peer_socket(int socket) {
  sockaddr_storage local_storage{}, remote_storage{};
  socklen_t length = sizeof local_storage;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local_storage), &length) != 0) {
    return fail(errno_error("getsockname", errno));
  }
  length = sizeof remote_storage;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&remote_storage), &length) != 0) {
    return fail(errno_error("getpeername", errno));
  }
  TAVRIN_ASSIGN_OR_RETURN(Endpoint local, endpoint_of(local_storage));
  TAVRIN_ASSIGN_OR_RETURN(Endpoint remote, endpoint_of(remote_storage));
  if (local.family != remote.family) return fail("the connection's ends are of different address families");

  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return fail(errno_error("open socket diagnostics", errno));

  // The peer's socket is the one whose own end is our remote end and whose remote end is ours.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = static_cast<std::uint8_t>(remote.family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0U;
  query.request.id.idiag_sport = remote.port;
  query.request.id.idiag_dport = local.port;
  std::memcpy(query.request.id.idiag_src, remote.address.data(), sizeof query.request.id.idiag_src);
  std::memcpy(query.request.id.idiag_dst, local.address.data(), sizeof query.request.id.idiag_dst);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return fail(errno_error("ask socket diagnostics", errno));
  }
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  ssize_t received = 0;
  do {
    received = ::recv(diag.get(), buffer.data(), buffer.size(), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return fail(errno_error("read socket diagnostics", errno));

  auto remaining = static_cast<int>(received);
  // The netlink macros compare the signed length left with each header's unsigned length.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
       message = NLMSG_NEXT(message, remaining)) {
    if (message->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof *error)) return fail("socket diagnostics: short error");
      if (error->error == -ENOENT) return fail("the peer's socket is gone");
      return fail(errno_error("socket diagnostics", -error->error));
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    // An IPv6 socket connected to an IPv4-mapped address answers an IPv4 query in its own family.
    Endpoint own{answer->idiag_family, {}, answer->id.idiag_sport};
    Endpoint far{answer->idiag_family, {}, answer->id.idiag_dport};
    std::memcpy(own.address.data(), answer->id.idiag_src, 16);
    std::memcpy(far.address.data(), answer->id.idiag_dst, 16);
    unmap(own);
    unmap(far);
    if (!same_endpoint(own, remote) || !same_endpoint(far, local)) continue;
    if (!has_owner(answer->idiag_state)) return fail("the peer's socket is not connected");
    return PeerSocket{answer->idiag_uid, answer->idiag_inode};
  }
#pragma GCC diagnostic pop
  return fail("socket diagnostics did not name the peer's socket");
}

std::uint32_t own_uid() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace tavrin::platform
