#include "support/loopback_port.hpp"

#include <netinet/in.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.hpp"

namespace tavrin::test {

namespace {

// The kernel's ephemeral range, which bind() to port 0 and outgoing connections draw from.
std::pair<int, int> ephemeral_range() {
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  int high = 60999;
  file >> low >> high;
  return {low, high};
}

// Claims `port` among the test processes for as long as this one lives: an abstract socket name, which
// the kernel frees when the process ends, so nothing is left behind.
bool claim_among_tests(std::uint16_t port, std::vector<int>& claims) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "tavrin-test-port-" + std::to_string(port);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return false;
  }
  claims.push_back(fd);
  return true;
}

// Nothing holds the port, not even a connection in TIME_WAIT, so a program binds it without SO_REUSEADDR.
bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t kernel_chosen_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

std::uint16_t free_loopback_port() {
  // A port the kernel chose for a moment can be handed to another test's server, or taken as the local
  // port of a connection, before the program that was given it binds it; parallel tests then reach one
  // another's servers. So the port comes from below the ephemeral range and is claimed among the tests.
  static std::mutex mutex;
  static std::vector<int> claims;  // guarded by mutex; kept open for the life of the process
  static unsigned turn = static_cast<unsigned>(::getpid()) * 7919u;
  std::lock_guard lock(mutex);
  const int top = ephemeral_range().first;
  const int bottom = std::max(1024, top - 12000);
  const int span = top - bottom;
  for (int tried = 0; span > 0 && tried < span; ++tried) {
    const auto port = static_cast<std::uint16_t>(bottom + static_cast<int>(turn++ % static_cast<unsigned>(span)));
    if (!claim_among_tests(port, claims)) continue;
    if (bindable(port)) return port;
  }
  return kernel_chosen_port();
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void wait_for_loopback_listener(std::uint16_t port) {
  for (int i = 0; i < 400; ++i) {
    const int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    run_current_thread(sleep_for(std::chrono::milliseconds(25)));
  }
}

std::string loopback_exchange(std::uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port);
  std::string answer;
  if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

}  // namespace tavrin::test
