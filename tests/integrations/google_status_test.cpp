// The Google connections' health against a loopback Google that keeps Google's own hosts: each probe's
// verdict, the commands' normalisation, and the 30-second cache with its one refresher.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_google.hpp"
#include "google_fixture.hpp"
#include "integrations/google/status.hpp"
#include "integrations/google/tokens.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_secret_store.hpp"

namespace tavrin::integrations::google {
namespace {

using nlohmann::json;
using test_support::kNow;

struct StatusFixture {
  tavrin::test::FakeGoogle google;
  std::shared_ptr<tavrin::test::ManualClock> clock =
      std::make_shared<tavrin::test::ManualClock>(tavrin::test::ManualClock::at_unix_seconds(kNow));
  std::shared_ptr<tavrin::test::MemorySecretStore> store = std::make_shared<tavrin::test::MemorySecretStore>();
  GoogleAccountServices services{.secrets = store, .clock = clock};

  StatusFixture() {
    services.client_config = google.client_config();
    services.send_request = test_support::send_and_read;
  }
  void store_token(GoogleService service, std::uint64_t expires_at, std::optional<std::string> scopes = std::nullopt) {
    GoogleToken token{.refresh_token = "1//r", .access_token = "ya29." + std::string(google_service_name(service)),
                      .expires_at = expires_at, .email = "alice@example.com", .client_id = "c", .client_secret = "s",
                      .granted_scopes = std::move(scopes)};
    store->values[google_token_key(service)] = write_google_token_json(token).value();
  }
  json probe(GoogleService service) { return run_current_thread(probe_google_service(services, service)); }
};

TEST(GoogleStatus, EachProbeVerdict) {
  StatusFixture f;
  f.store_token(GoogleService::gmail, kNow + 3600);
  f.store_token(GoogleService::calendar, kNow + 3600);
  f.google.server().on("GET", "/gmail/v1/users/me/profile", {.status = 401, .body = "{}"});
  f.google.server().on("GET", "/calendar/v3/users/me/calendarList", {.status = 429});
  const json gmail = f.probe(GoogleService::gmail);
  EXPECT_EQ(gmail, json::parse(R"({"status": "error", "email": "alice@example.com", "detail_code": "google_access_rejected",
      "detail": "Google rejected the stored access token. Reconnect this service.",
      "error": "Google gmail rejected access with HTTP 401 Unauthorized. Reconnect this service and select the requested permissions on Google's consent screen."})"));
  const json calendar = f.probe(GoogleService::calendar);
  EXPECT_EQ(calendar.at("status"), "configured_unverified");
  EXPECT_EQ(calendar.at("error"), "Google calendar endpoint returned HTTP 429 Too Many Requests");
  auto requests = f.google.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ya29.gmail");
  EXPECT_EQ(requests[1].target, "/calendar/v3/users/me/calendarList?maxResults=1&fields=kind");

  // 403 bodies, a redirect, and the local verdicts that send nothing.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } forbidden[] = {
      {"not json", 403, "Google drive endpoint returned HTTP 403: Unrecognized forbidden response"},
      {R"({"error":{"status":"RESOURCE_EXHAUSTED","errors":[{"reason":"insufficientPermissions"}]}})", 403,
       "Google drive returned a usage-limit error (HTTP 403). Try again later."},
      {R"({"error":{"code":403,"errors":[{"reason":"insufficientPermissions"}]}})", 403,
       "Google drive rejected access with HTTP 403. Reconnect this service and select the requested permissions on Google's consent screen."},
      {R"({"error":{"message":"Nope","details":[{"reason":"insufficientPermissions"}]}})", 403,
       "Google drive endpoint returned HTTP 403: Nope"},
      {"", 302, "Google drive endpoint returned HTTP 302 Found"},
      {"", 422, "Google drive endpoint returned HTTP 422 Unprocessable Entity"},
      {"", 599, "Google drive endpoint returned HTTP 599 <unknown status code>"},
  };
  f.store_token(GoogleService::drive, kNow + 61);
  for (const Case& c : forbidden) {
    f.google.server().on("GET", "/drive/v3/about", {.status = c.status, .body = c.body});
    EXPECT_EQ(f.probe(GoogleService::drive).at("error"), c.error) << c.body;
  }
  const std::size_t sent = f.google.server().requests().size();
  f.store_token(GoogleService::drive, kNow + 60);
  EXPECT_EQ(f.probe(GoogleService::drive).at("detail_code"), "google_token_expired");
  f.store_token(GoogleService::drive, kNow + 3600, "");
  EXPECT_EQ(f.probe(GoogleService::drive).at("error"), missing_scope_message(GoogleService::drive));
  f.store_token(GoogleService::drive, kNow + 3600, "openid\thttps://www.googleapis.com/auth/drive");
  f.google.server().on("GET", "/drive/v3/about", {.body = "{}"});
  EXPECT_EQ(f.probe(GoogleService::drive).at("detail_code"), "google_token_valid") << "a tab separates scopes";
  EXPECT_EQ(f.google.server().requests().size(), sent + 1) << "expired and unscoped tokens are judged locally";
  f.store->values.erase(google_token_key(GoogleService::drive));
  EXPECT_EQ(f.probe(GoogleService::drive), json::parse(R"({"status": "disconnected", "email": null, "detail": null,
      "detail_code": "integration_disconnected", "error": null})"));
}

TEST(GoogleStatus, CommandsNormaliseAndTheCacheProbesOncePerWindow) {
  StatusFixture f;
  f.store_token(GoogleService::gmail, kNow + 3600);
  f.store_token(GoogleService::calendar, kNow + 3600);
  f.google.server().on("GET", "/gmail/v1/users/me/profile", {.status = 401});
  f.google.server().on("GET", "/calendar/v3/users/me/calendarList", {.status = 429});
  auto all = run_current_thread(check_all_google_status(f.services, std::nullopt));
  ASSERT_TRUE(all) << all.error().what();
  EXPECT_EQ(all->at("gmail").at("status"), "error");
  EXPECT_EQ(all->at("calendar").at("status"), "connected");
  EXPECT_EQ(all->at("calendar").at("error"), "Google calendar endpoint returned HTTP 429 Too Many Requests");
  EXPECT_EQ(all->at("drive").at("status"), "disconnected");
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(f.google.server().requests().size(), 2u);

  f.clock->advance(std::chrono::seconds(30));
  auto again = run_current_thread(check_all_google_status(f.services, std::nullopt));
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(*again, *all);
  EXPECT_EQ(f.google.server().requests().size(), 2u) << "30 s later the stored result still serves";
  f.clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(run_current_thread(check_all_google_status(f.services, std::nullopt)));
  EXPECT_EQ(f.google.server().requests().size(), 4u);
  ASSERT_TRUE(run_current_thread(check_all_google_status(f.services, true)));
  EXPECT_EQ(f.google.server().requests().size(), 6u) << "refresh invalidates first";

  // Another caller refreshing with nothing usable stored: the in-progress text, without waiting.
  f.services.invalidate_google_status();
  f.services.state->status_cache.in_flight = true;
  auto busy = run_current_thread(check_all_google_status(f.services, std::nullopt));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().what(), "Google integration check is already in progress");
  f.services.state->status_cache.in_flight = false;

  auto one = run_current_thread(check_google_service_status(f.services, "gmail"));
  ASSERT_TRUE(one) << one.error().what();
  EXPECT_EQ(one->at("service"), "gmail");
  EXPECT_EQ(one->at("status"), "error");
  auto unknown = run_current_thread(check_google_service_status(f.services, "Gmail"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "unknown Google service: Gmail");

  // An unreadable stored token fails the whole all-services command.
  f.store->values[google_token_key(GoogleService::calendar)] = "{}";
  auto unreadable = run_current_thread(check_all_google_status(f.services, true));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().what(), "Google credentials could not be checked. Try again later.");
}

// Nothing stored, answered from another thread, as the app database's thread answers.
class ElsewhereEmptyStore final : public database::app::SecretStore {
 public:
  Task<Result<std::optional<std::string>>> read_secret(std::string) const override {
    auto nothing = [] {};
    co_await run_blocking(std::move(nothing));
    co_return std::optional<std::string>();
  }
  Task<Status> set_secret(std::string, std::string) const override { co_return Status{}; }
  Task<Status> remove_secret(std::string) const override { co_return Status{}; }
};

Task<void> check_repeatedly(const GoogleAccountServices& services, int times, std::promise<int>* disconnected) {
  int seen = 0;
  for (int i = 0; i < times; ++i) {
    Result<json> all = co_await check_all_google_status(services, true);
    if (!all) continue;
    for (const char* service : {"gmail", "calendar", "drive"}) seen += all->at(service).at("status") == "disconnected";
  }
  disconnected->set_value(seen);
}

// A desktop command runs on the pool's bare executor, where the three probes' reads can all end on other
// threads while the probes are still being started: every check still answers once, whole.
TEST(GoogleStatus, TheThreeProbesOnThePoolsBareExecutor) {
  Runtime runtime;
  runtime.start(4);
  GoogleAccountServices services{.secrets = std::make_shared<ElsewhereEmptyStore>(),
                                 .clock = std::make_shared<tavrin::test::ManualClock>()};
  constexpr int kTimes = 200;
  std::promise<int> disconnected;
  spawn(runtime.executor(), check_repeatedly(services, kTimes, &disconnected));
  EXPECT_EQ(disconnected.get_future().get(), 3 * kTimes);
  runtime.stop();
}

}  // namespace
}  // namespace tavrin::integrations::google
