#include "models/routing/net.hpp"

#include <atomic>
#include <chrono>
#include <memory>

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

// The probe's time limit, as the test's stand-in timer sees it: the limit it was asked to wait out, and the
// signal that ends the wait.
struct HeldLimit {
  std::atomic<long long> asked_ms{-1};
  AsyncEvent release;
};

Task<void> wait_for_release(std::shared_ptr<HeldLimit> held, std::chrono::milliseconds limit) {
  held->asked_ms.store(limit.count());
  (void)co_await held->release.wait();
}

TEST(NetworkProbe, AHeadWithoutAnswerWithinTheLimitCountsAsUnreachable) {
  Runtime runtime;
  runtime.start(1);
  // Takes connections into its backlog and never answers: the TLS handshake hangs.
  auto stalled = local_tls::bind_loopback_listener(0);
  ASSERT_TRUE(stalled);
  auto held = std::make_shared<HeldLimit>();
  NetworkProbeTarget target{.url = "https://127.0.0.1:" + std::to_string(stalled->port) + "/",
                            .extra_ca_pem = "",
                            .pause = std::chrono::hours(1),
                            .executor = runtime.executor()};
  EXPECT_EQ(target.timeout, std::chrono::seconds(5));  // the program's limit
  target.timeout_wait = [held](std::chrono::milliseconds limit) { return wait_for_release(held, limit); };
  const NetworkProbe probe = make_network_probe(std::move(target));
  probe.ensure_running();
  ASSERT_TRUE(eventually([&] { return held->asked_ms.load() == 5000; }));
  EXPECT_TRUE(probe.reachable()) << "the cycle has not ended yet";
  held->release.set();
  EXPECT_TRUE(eventually([&] { return !probe.reachable(); }));
}

}  // namespace
}  // namespace tavrin::models::routing
