#include "models/routing/net.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "fakes/fake_http_server.hpp"
#include "local_tls/transport.hpp"
#include "support/eventually.hpp"

namespace tavrin::models::routing {
namespace {

using namespace std::chrono_literals;
using test::eventually;

TEST(NetworkProbe, AnyAnswerCountsAsReachableAndNoAnswerAsUnreachable) {
  Runtime runtime;  // the probes' tasks
  runtime.start(1);
  // A port nobody listens on.
  std::uint16_t closed = 0;
  {
    auto listener = local_tls::bind_loopback_listener(0);
    ASSERT_TRUE(listener);
    closed = listener->port;
  }
  const NetworkProbe silent =
      make_network_probe({.url = "https://127.0.0.1:" + std::to_string(closed) + "/", .extra_ca_pem = "", .pause = 100ms, .executor = runtime.executor()});
  EXPECT_TRUE(silent.reachable());  // before the first cycle
  for (int i = 0; i < 8; ++i) silent.ensure_running();
  EXPECT_TRUE(eventually([&] { return !silent.reachable(); }));

  tavrin::test::FakeHttpServer cloud({.tls = true});
  cloud.on("HEAD", "/", tavrin::test::FakeReply{.status = 503});
  const NetworkProbe answered =
      make_network_probe({.url = cloud.url("/"), .extra_ca_pem = cloud.certificate_pem(), .pause = 100ms,
                          .executor = runtime.executor()});
  answered.ensure_running();
  EXPECT_TRUE(eventually([&] { return cloud.requests().size() >= 2; })) << "it probes again after its pause";
  EXPECT_TRUE(answered.reachable());
}

}  // namespace
}  // namespace tavrin::models::routing
