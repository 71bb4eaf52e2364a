#include "platform/socket_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "support/other_account.hpp"

namespace tavrin::platform {
namespace {

struct Listener {
  UniqueFd fd;
  std::uint16_t port = 0;
};

// A listener on `address` (IPv4 or IPv6 text); an IPv6 one takes IPv4 peers too unless `v6_only`.
Listener listen_on(const std::string& address, bool v6_only = false) {
  Listener out;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.find(':') == std::string::npos) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
    length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
    length = sizeof in6;
  }
  out.fd.reset(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (storage.ss_family == AF_INET6) {
    const int only = v6_only ? 1 : 0;
    ::setsockopt(out.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (::bind(out.fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(out.fd.get(), 8) != 0) {
    return {};
  }
  ::getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&storage), &length);
  out.port = ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(storage).sin_port
                                                : reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
  return out;
}

UniqueFd connect_to(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.find(':') == std::string::npos) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
    length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
    length = sizeof in6;
  }
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return {};
  return fd;
}

TEST(SocketPeerTest, NamesOurOwnAccountForEachAddressFamily) {
  struct Case {
    const char* listen;
    const char* connect;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}, Case{"::", "127.0.0.1"},
                        Case{"127.0.0.1", "::ffff:127.0.0.1"}}) {
    SCOPED_TRACE(std::string(c.listen) + " <- " + c.connect);
    Listener listener = listen_on(c.listen);
    if (!listener.fd && std::string(c.listen).find(':') != std::string::npos) continue;  // no IPv6 here
    ASSERT_TRUE(listener.fd);
    UniqueFd client = connect_to(c.connect, listener.port);
    ASSERT_TRUE(client);
    UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    auto uid = peer_uid(accepted.get());
    ASSERT_TRUE(uid) << uid.error().what();
    EXPECT_EQ(*uid, own_uid());
  }
}

TEST(SocketPeerTest, RefusesWhatIsNotATcpConnection) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  EXPECT_FALSE(peer_uid(a.get()));
  Listener listener = listen_on("127.0.0.1");
  EXPECT_FALSE(peer_uid(listener.fd.get()));  // listening, no peer
}

TEST(SocketPeerTest, NamesTheAccountOfAnotherUsersClient) {
  TAVRIN_NEED_OTHER_ACCOUNT();
  Listener listener = listen_on("127.0.0.1");
  ASSERT_TRUE(listener.fd);
  // The client holds its connection until we close ours.
  const std::string script =
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port) + " && read -r line <&3; exit 0";
  test::ProgramRun run;
  std::thread client([&] { run = test::run_as_other_account({"bash", "-c", script}); });
  pollfd ready{listener.fd.get(), POLLIN, 0};
  const int polled = ::poll(&ready, 1, 120'000);
  UniqueFd accepted(polled == 1 ? ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1);
  Result<std::uint32_t> uid = accepted ? peer_uid(accepted.get()) : fail("nothing connected");
  accepted.reset();
  listener.fd.reset();
  client.join();
  ASSERT_TRUE(uid) << uid.error().what() << "\n" << run.err;
  EXPECT_EQ(*uid, test::other_account_uid());
  EXPECT_NE(*uid, own_uid());
}

}  // namespace
}  // namespace tavrin::platform
