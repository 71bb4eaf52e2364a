#include "models/routing/net.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_http_server.hpp"
#include "local_tls/transport.hpp"

namespace tavrin::models::routing {
namespace {

using namespace std::chrono_literals;

// Waits until the flag reads `expected`. The limit only ends a test that already fails: a probe cycle on a
// loaded machine under the sanitizers can take seconds.
bool settles_at(bool expected) {
  const auto limit = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < limit) {
    if (is_network_reachable() == expected) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(NetworkProbe, AnyAnswerCountsAsReachableAndNoAnswerAsUnreachable) {
  reset_network_probe_for_testing();
  EXPECT_TRUE(is_network_reachable());  // before the first cycle

  // A port nobody listens on.
  std::uint16_t closed = 0;
  {
    auto listener = local_tls::bind_loopback_listener(0);
    ASSERT_TRUE(listener);
    closed = listener->port;
  }
  set_network_probe_target_for_testing({.url = "https://127.0.0.1:" + std::to_string(closed) + "/", .extra_ca_pem = "", .pause = 100ms});
  for (int i = 0; i < 8; ++i) spawn_net_task_once();
  EXPECT_TRUE(settles_at(false));

  tavrin::test::FakeHttpServer cloud({.tls = true});
  cloud.on("HEAD", "/", tavrin::test::FakeReply{.status = 503});
  set_network_probe_target_for_testing(
      {.url = cloud.url("/"), .extra_ca_pem = cloud.certificate_pem(), .pause = 100ms});
  spawn_net_task_once();
  EXPECT_TRUE(settles_at(true));
  reset_network_probe_for_testing();
}

}  // namespace
}  // namespace tavrin::models::routing
