// The Google sign-in's redirect listener as the program makes it: the redirect says localhost, so both
// loopback addresses of its port are held and no other program can take the code on the one left free.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "app/google_services.hpp"
#include "core/runtime.hpp"

namespace tavrin::app {
namespace {

// The errno of binding `family`'s loopback on `port`, 0 when it bound.
int bind_error(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int result = 0;
  if (family == AF_INET6) {
    const int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST(GoogleRedirectListener, HoldsBothLoopbacksOfItsPort) {
  Runtime runtime;
  runtime.start(1);
  auto services = make_program_google_account_services([]() -> Result<database::app::AppDatabase> {
    return fail("no database in this test");
  }, nullptr);
  auto listener = services->bind_redirect_listener(runtime.executor());
  ASSERT_TRUE(listener) << listener.error().what();
  ASSERT_NE(listener->port, 0);
  EXPECT_EQ(bind_error(AF_INET, listener->port), EADDRINUSE);
  const int v6 = bind_error(AF_INET6, listener->port);
  if (v6 != EADDRNOTAVAIL && v6 != EAFNOSUPPORT) {
    EXPECT_EQ(v6, EADDRINUSE) << "[::1] left free";
  }
}

}  // namespace
}  // namespace tavrin::app
