// The analytics client against the loopback ingestion fake: batches and their wire form, the flush, one
// retry on a 5xx, a 4xx dropped, a hung host given up after the shutdown delivery time; the send filter
// and the host check.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/client.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "fakes/fake_posthog.hpp"

namespace tavrin::analytics {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class AnalyticsClientTest : public ::testing::Test {
 protected:
  AnalyticsClientTest() { runtime_.start(2); }
  ~AnalyticsClientTest() override { runtime_.stop(); }

  // A client of the fake with the desktop's options; waits the test does not look at are an hour long.
  std::shared_ptr<AnalyticsClient> start_client(AnalyticsTimings timings = {.request_timeout = 1h,
                                                                            .flush_interval = 1h,
                                                                            .shutdown_delivery = 1h}) {
    AnalyticsClientOptions options =
        build_analytics_client_options(test::FakePosthog::kProjectKey, posthog_.host(), true, true, enabled_);
    options.timings = timings;
    options.http.extra_ca_pem = posthog_.certificate_pem();
    auto client = AnalyticsClient::create(std::move(options));
    EXPECT_TRUE(client) << client.error().what();
    (*client)->start(runtime_.executor());
    return *client;
  }

  static ClientEvent event(int n) {
    return ClientEvent{.name = "tool_called",
                       .distinct_id = "device-1",
                       .properties = {{"n", n}},
                       .timestamp_ms = 1767000000000 + n,
                       .uuid = "uuid-" + std::to_string(n)};
  }

  void shutdown(AnalyticsClient& client) { run_current_thread(client.shutdown()); }

  test::FakePosthog posthog_;
  std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(true);
  Runtime runtime_;
};

TEST_F(AnalyticsClientTest, FullBatchesLeaveAtOnceInTheWireFormAndTheRestAtShutdown) {
  auto client = start_client();
  for (int n = 0; n < 45; ++n) ASSERT_TRUE(client->capture(event(n)));
  ASSERT_TRUE(posthog_.wait_for_events(40));
  // Two full batches left without waiting for the hour-long flush; the five queued behind them may go
  // with them or at shutdown, as the worker finds them.
  ASSERT_GE(posthog_.batch_requests().size(), 2u);
  EXPECT_EQ(posthog_.batch_requests()[0]["batch"].size(), 20u);
  EXPECT_EQ(posthog_.batch_requests()[1]["batch"].size(), 20u);

  shutdown(*client);
  ASSERT_EQ(posthog_.events().size(), 45u);
  ASSERT_EQ(posthog_.batch_requests().size(), 3u);
  const json body = posthog_.batch_requests()[2];
  EXPECT_EQ(body["api_key"], test::FakePosthog::kProjectKey);
  const json& first = body["batch"][0];
  EXPECT_EQ(first["event"], "tool_called");
  EXPECT_EQ(first["distinct_id"], "device-1");
  EXPECT_EQ(first["uuid"], "uuid-40");
  EXPECT_EQ(first["timestamp"], format_rfc3339(1767000000040));
  EXPECT_EQ(first["properties"]["n"], 40);
  EXPECT_EQ(first["properties"]["app_id"], "tavrin_desktop");
  EXPECT_EQ(first["properties"]["environment"], "production");
  EXPECT_FALSE(first["properties"].contains("$geoip_disable"));
  for (int n = 0; n < 45; ++n) EXPECT_EQ(posthog_.events()[static_cast<std::size_t>(n)]["properties"]["n"], n);

  EXPECT_FALSE(client->capture(event(99))) << "nothing is taken after shutdown";
  shutdown(*client);  // a second shutdown only waits
  EXPECT_FALSE(client->has_worker());
}

TEST_F(AnalyticsClientTest, AFewEventsLeaveWithTheFlushAndASwitchOffStopsWhatIsStillQueued) {
  auto client = start_client({.request_timeout = 1h, .flush_interval = 1ms, .shutdown_delivery = 1h});
  ASSERT_TRUE(client->capture(event(1)));
  ASSERT_TRUE(posthog_.wait_for_events(1)) << "one event is sent without a full batch";
  shutdown(*client);

  auto later = start_client();
  ASSERT_TRUE(later->capture(event(2)));
  enabled_->store(false);
  shutdown(*later);
  EXPECT_EQ(posthog_.events().size(), 1u) << "the filter reads the switch when the event leaves";
}

TEST_F(AnalyticsClientTest, AServerErrorIsTriedOnceMoreAndARefusalIsNot) {
  struct Case {
    std::size_t failures;
    int status;
    std::size_t requests;
    std::size_t accepted;
  };
  const Case cases[] = {{1, 500, 2, 1}, {1, 503, 2, 1}, {2, 500, 2, 0}, {1, 400, 1, 0}, {1, 413, 1, 0}};
  std::size_t requests = 0;
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    posthog_.fail_next(c.failures, c.status);
    auto client = start_client();
    ASSERT_TRUE(client->capture(event(c.status)));
    shutdown(*client);
    requests += c.requests;
    accepted += c.accepted;
    EXPECT_EQ(posthog_.batch_requests().size(), requests) << c.failures << " x " << c.status;
    EXPECT_EQ(posthog_.events().size(), accepted) << c.failures << " x " << c.status;
    posthog_.fail_next(0);
  }
}

// The first attempt failed while the user switched analytics off: the retry must not send the batch.
TEST_F(AnalyticsClientTest, ASwitchOffWhileAnAttemptFailsStopsItsRetry) {
  posthog_.hold();
  posthog_.fail_next(1, 500);
  auto client = start_client({.request_timeout = 1h, .flush_interval = 1ms, .shutdown_delivery = 1h});
  ASSERT_TRUE(client->capture(event(1)));
  ASSERT_TRUE(posthog_.wait_for_batch_requests(1)) << "the first attempt is in flight";
  enabled_->store(false);
  posthog_.release();
  shutdown(*client);
  EXPECT_EQ(posthog_.batch_requests().size(), 1u);
  EXPECT_TRUE(posthog_.events().empty());
}

TEST_F(AnalyticsClientTest, AHungHostIsGivenUpAfterTheShutdownDeliveryTime) {
  posthog_.hold();
  auto client = start_client({.request_timeout = 1h, .flush_interval = 1h, .shutdown_delivery = 20ms});
  // A full batch goes at once: the host holds it before the shutdown's time starts, however slowly the
  // request got there.
  for (int n = 0; n < 20; ++n) ASSERT_TRUE(client->capture(event(n)));
  ASSERT_TRUE(posthog_.wait_for_batch_requests(1)) << "the batch is in flight";
  shutdown(*client);  // returns although the host never answers
  EXPECT_TRUE(posthog_.events().empty());
  EXPECT_FALSE(client->has_worker());
  EXPECT_TRUE(client->queued().empty());
  posthog_.release();
}

TEST_F(AnalyticsClientTest, AnUnreachableHostIsTriedTwiceAndTheClientStillEnds) {
  AnalyticsClientOptions options =
      build_analytics_client_options(test::FakePosthog::kProjectKey, "https://127.0.0.1:9", true, true, enabled_);
  options.timings = {.request_timeout = 1h, .flush_interval = 1h, .shutdown_delivery = 1h};
  auto client = AnalyticsClient::create(std::move(options));
  ASSERT_TRUE(client);
  (*client)->start(runtime_.executor());
  ASSERT_TRUE((*client)->capture(event(1)));
  shutdown(**client);
  EXPECT_FALSE((*client)->has_worker());
}

TEST(AnalyticsSendFilter, DropsWhileOffAndTheClientsOwnExposuresAndStampsTheRest) {
  const auto with = [](std::string name, json properties) {
    return ClientEvent{.name = std::move(name), .distinct_id = "d", .properties = std::move(properties)};
  };
  EXPECT_FALSE(send_filter(with("first_open", json::object()), false, true));
  EXPECT_FALSE(send_filter(with("$feature_flag_called", {{"consent_state", "full"}}), false, true));
  EXPECT_FALSE(send_filter(with("$feature_flag_called", json::object()), true, true));
  EXPECT_FALSE(send_filter(with("$feature_flag_called", nullptr), true, true));

  auto exposure = send_filter(with("$feature_flag_called", {{"consent_state", "full"}}), true, true);
  ASSERT_TRUE(exposure);
  EXPECT_EQ(exposure->properties["app_id"], "tavrin_desktop");
  EXPECT_EQ(exposure->properties["environment"], "production");

  auto kept = send_filter(with("x", {{"environment", "development"}, {"app_id", "other"}}), true, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->properties["environment"], "development");
  EXPECT_EQ(kept->properties["app_id"], "tavrin_desktop");
  EXPECT_EQ(send_filter(with("x", json::object()), true, false)->properties["environment"], "development");
}

TEST(AnalyticsHostCheck, OnlyHttpsWithoutCredentialsQueryOrFragment) {
  const std::string refused = "Remote service URLs must use https without credentials or fragments";
  struct Case {
    std::string host;
    std::string answer;  // the origin, or the refusal
  };
  const Case cases[] = {
      {"https://eu.i.posthog.com", "https://eu.i.posthog.com"},
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443"},
      {"https://ingest.example/posthog", "https://ingest.example/posthog"},
      {"http://eu.i.posthog.com", refused},
      {"https://user:pw@eu.i.posthog.com", refused},
      {"https://eu.i.posthog.com/#top", refused},
      {"https://eu.i.posthog.com\\x", refused},
      {"https://eu.i.posthog.com/\x01", refused},
      {"https://eu.i.posthog.com/\xc2\x85", refused},
      {"eu.i.posthog.com", refused},
      {"https://eu.i.posthog.com/?a=1", "HTTPS endpoint must not contain a query"},
      // Without a host there is no absolute https URL, whatever follows.
      {"https://", refused},
      {"https://?a=1", refused},
      {"https://:8443/", refused},
      {"https://eu.i. posthog.com", refused},
      // A port that no URL parser reads makes no URL.
      {"https://eu.i.posthog.com:99999", refused},
      {"https://eu.i.posthog.com:84a3/", refused},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://eu.i.posthog.com?", "HTTPS endpoint must not contain a query"},
      // Parsed as a URL: a host no parser reads makes none; blanks around the address are dropped.
      {"https://eu.i.post^hog.com", refused},
      {"https://eu.i.post<hog>.com/", refused},
      {"https://eu.i.posthog.com%2F", refused},
      {" https://eu.i.posthog.com/ ", "https://eu.i.posthog.com"},
      {"HTTPS://eu.i.posthog.com", "https://eu.i.posthog.com"},
      {"https://eu.i.posthog.com\n", refused},
  };
  for (const Case& c : cases) {
    auto checked = check_https_endpoint(c.host);
    EXPECT_EQ(checked ? *checked : checked.error().what(), c.answer) << c.host;
  }
}

}  // namespace
}  // namespace tavrin::analytics
