#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integrations/google_fixture.hpp"
#include "integrations/google/mod.hpp"
#include "integrations/google/services.hpp"
#include "integrations/google/tokens.hpp"

namespace tavrin::integrations::google {
namespace {

using test_support::kNow;
constexpr std::string_view kGmailScope = "https://www.googleapis.com/auth/gmail.modify";

GoogleToken token(std::string email, std::uint64_t expires_at = kNow + 3600,
                  std::optional<std::string> scopes = std::nullopt) {
  return {"1//refresh", "ya29.old", expires_at, std::move(email), "cid", "csecret", std::move(scopes)};
}

struct Fixture : test_support::GoogleFixture {
  std::uint64_t status() const { return status_generation(); }
};

TEST(GoogleServices, NamesAndSpecsAreExact) {
  for (std::string_view name : {"Gmail", " gmail", "gmail ", "docs", ""}) {
    EXPECT_EQ(google_service_spec(name).error().what(), "Unknown Google Workspace service: " + std::string(name));
    EXPECT_EQ(parse_google_service(name).error().what(), "unknown Google service: " + std::string(name));
  }
  EXPECT_EQ(parse_google_service("drive").value(), GoogleService::drive);
  EXPECT_EQ(google_service_spec("gmail")->version, "v1");
  std::vector<std::string_view> walk;
  for (const auto& spec : GOOGLE_SERVICES) walk.push_back(spec.name);
  EXPECT_EQ(walk, (std::vector<std::string_view>{"drive", "gmail", "calendar"}));
  EXPECT_EQ(missing_scope_message(GoogleService::calendar),
            "Google Calendar permission was not granted. Reconnect Google Calendar in Settings > Integrations and "
            "select the permission to access your calendars on Google's consent screen.");
}

TEST(GoogleTokenStore, SavesLoadsAndCountsAccountChanges) {
  Fixture f;
  auto gmail_before = f.services.state->generations.current(GoogleService::gmail);
  ASSERT_TRUE(run_current_thread(save_google_token(f.services, GoogleService::gmail, token("a@x.com"))));
  EXPECT_EQ(f.store->values.at("auth.google.gmail"),
            R"({"refresh_token":"1//refresh","access_token":"ya29.old","expires_at":1800003600,"email":"a@x.com",)"
            R"("client_id":"cid","client_secret":"csecret"})");
  EXPECT_EQ(f.services.state->generations.current(GoogleService::gmail), gmail_before + 1);
  EXPECT_EQ(f.status(), 1u);

  // Same account (a refresh): status only. Letter case differs: another account.
  ASSERT_TRUE(run_current_thread(save_google_token(f.services, GoogleService::gmail, token("a@x.com"))));
  EXPECT_EQ(f.services.state->generations.current(GoogleService::gmail), gmail_before + 1);
  ASSERT_TRUE(run_current_thread(save_google_token(f.services, GoogleService::gmail, token("A@x.com"))));
  EXPECT_EQ(f.services.state->generations.current(GoogleService::gmail), gmail_before + 2);
  EXPECT_EQ(f.status(), 3u);
  auto loaded = run_current_thread(load_google_token(f.services, GoogleService::gmail));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, token("A@x.com"));

  // An unreadable value loads as an error, is overwritten as a change, and its extra members go.
  f.store->values["auth.google.calendar"] = "{}";
  auto calendar_before = f.services.state->generations.current(GoogleService::calendar);
  EXPECT_EQ(run_current_thread(load_google_token(f.services, GoogleService::calendar)).error().what(),
            "Invalid stored Google token for calendar: missing field `refresh_token`");
  ASSERT_TRUE(run_current_thread(save_google_token(f.services, GoogleService::calendar, token("c@x.com"))));
  EXPECT_EQ(f.services.state->generations.current(GoogleService::calendar), calendar_before + 1);

  // A failed write changes nothing.
  f.store->broken_writes = true;
  EXPECT_FALSE(run_current_thread(save_google_token(f.services, GoogleService::gmail, token("b@x.com"))));
  EXPECT_EQ(f.services.state->generations.current(GoogleService::gmail), gmail_before + 2);
  EXPECT_EQ(f.status(), 4u);
}

TEST(GoogleTokenStore, DeleteCountsOnlyWhatWasThere) {
  Fixture f;
  auto before = f.services.state->generations.current(GoogleService::gmail);
  ASSERT_TRUE(run_current_thread(delete_google_token(f.services, GoogleService::gmail)));
  EXPECT_EQ(f.services.state->generations.current(GoogleService::gmail), before);
  f.store->values["auth.google.gmail"] = "not json";
  ASSERT_TRUE(run_current_thread(delete_google_token(f.services, GoogleService::gmail)));
  EXPECT_EQ(f.services.state->generations.current(GoogleService::gmail), before + 1);
  EXPECT_FALSE(f.store->values.contains("auth.google.gmail"));
  EXPECT_EQ(f.status(), 0u);  // the disconnect flow raises it
}

TEST(GoogleTokenScopes, ExpiryMarginAndScopeWords) {
  EXPECT_FALSE(google_token_needs_refresh(token("a", kNow + 61), kNow));
  EXPECT_TRUE(google_token_needs_refresh(token("a", kNow + 60), kNow));
  EXPECT_TRUE(google_token_needs_refresh(token("a", 5), kNow));
  struct Case {
    std::optional<std::string> scopes;
    bool granted;
  } cases[] = {
      {std::nullopt, true},
      {"openid\t" + std::string(kGmailScope) + "\nemail", true},
      {"  " + std::string(kGmailScope) + "  ", true},
      {"", false},
      {std::string(kGmailScope) + ".readonly", false},
      {"https://www.googleapis.com/auth/drive", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_google_scope_granted(token("a", kNow, c.scopes), GoogleService::gmail).has_value(), c.granted)
        << c.scopes.value_or("<absent>");
}

TEST(GoogleTokenRefreshAnswer, BuildsTheNextTokenOrNamesTheFault) {
  struct Case {
    const char* answer;
    std::string error;           // empty: succeeds
    std::uint64_t expires_at = 0;
  } cases[] = {
      {R"({"access_token":"ya29.new"})", "", kNow + 3600},
      {R"({"access_token":"ya29.new","expires_in":3599.5})", "", kNow + 3600},
      {R"({"access_token":"ya29.new","expires_in":"3599"})", "", kNow + 3600},
      {R"({"access_token":"ya29.new","expires_in":-5})", "", kNow + 3600},
      {R"({"access_token":"ya29.new","expires_in":120})", "", kNow + 120},
      {R"({"access_token":"ya29.new","expires_in":0})", "Google returned an already expired access token"},
      {R"({"access_token":"ya29.new","expires_in":18446744073709551615})", "Invalid token expiry"},
      {R"({"access_token":"  "})", "Missing access_token in refresh response"},
      {R"({"access_token":"\u000b\u00a0\u2003"})", "Missing access_token in refresh response"},
      {R"({"access_token":"a","refresh_token":"\u3000"})", "Invalid refresh_token in refresh response"},
      {R"({"expires_in":10})", "Missing access_token in refresh response"},
      {R"({"access_token":"a","refresh_token":""})", "Invalid refresh_token in refresh response"},
      {R"({"access_token":"a","refresh_token":null})", "Invalid refresh_token in refresh response"},
      {R"({"access_token":"a","scope":7})", "Invalid scope in refresh response"},
      {R"({"error":"invalid_grant","access_token":"a"})", "Token refresh failed: invalid_grant"},
      {R"({"error":"temporarily_unavailable"})", "Token refresh failed: unknown"},
      {R"({"error":3})", "Token refresh failed: unknown"},
  };
  for (const auto& c : cases) {
    auto next = apply_token_refresh(token("a@x.com", 1, "old"), nlohmann::json::parse(c.answer), kNow);
    if (c.error.empty()) {
      ASSERT_TRUE(next) << c.answer << ": " << next.error().what();
      EXPECT_EQ(next->expires_at, c.expires_at) << c.answer;
      EXPECT_EQ(next->access_token, "ya29.new");
      EXPECT_EQ(next->refresh_token, "1//refresh");
      EXPECT_EQ(next->granted_scopes, "old");
    } else {
      ASSERT_FALSE(next) << c.answer;
      EXPECT_EQ(next.error().what(), c.error) << c.answer;
    }
  }
  auto replaced = apply_token_refresh(
      token("a@x.com"), nlohmann::json::parse(R"({"access_token":" t ","refresh_token":"1//n","scope":""})"), kNow);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->access_token, " t ");
  EXPECT_EQ(replaced->refresh_token, "1//n");
  EXPECT_EQ(replaced->granted_scopes, "");
  EXPECT_EQ(replaced->client_id, "cid");
}

struct RefreshFixture : Fixture {
  void keep(GoogleService service, const GoogleToken& value) {
    store->values[google_token_key(service)] = write_google_token_json(value).value();
  }
};

TEST(GoogleAccessToken, RefreshesOnlyWithinTheMarginAndStoresTheResult) {
  RefreshFixture f;
  f.google.on("POST", "/token", {.body = R"({"access_token":"ya29.new","expires_in":3599})"});
  EXPECT_EQ(run_current_thread(google_access_token(f.services, GoogleService::drive)).error().what(),
            "drive is not connected");

  f.keep(GoogleService::gmail, token("a@x.com", kNow + 61));
  EXPECT_EQ(run_current_thread(google_access_token(f.services, GoogleService::gmail)).value(), "ya29.old");
  EXPECT_TRUE(f.google.requests().empty());

  f.keep(GoogleService::gmail, token("a@x.com", kNow + 60));
  EXPECT_EQ(run_current_thread(google_access_token(f.services, GoogleService::gmail)).value(), "ya29.new");
  ASSERT_EQ(f.google.requests().size(), 1u);
  const auto sent = f.google.requests().at(0);
  EXPECT_EQ(sent.body, "client_id=cid&client_secret=csecret&refresh_token=1%2F%2Frefresh&grant_type=refresh_token");
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
  auto stored = run_current_thread(load_google_token(f.services, GoogleService::gmail)).value().value();
  EXPECT_EQ(stored.access_token, "ya29.new");
  EXPECT_EQ(stored.expires_at, kNow + 3599);
}

TEST(GoogleAccessToken, ConcurrentCallersRefreshOnce) {
  RefreshFixture f;
  f.google.on("POST", "/token", {.body = R"({"access_token":"ya29.new"})"});
  f.keep(GoogleService::gmail, token("a@x.com", kNow));
  // The second caller waits for the first's lock, then finds the stored token fresh.
  auto both = [&]() -> Task<std::tuple<Result<std::string>, Result<std::string>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_return co_await (google_access_token(f.services, GoogleService::gmail) &&
                        google_access_token(f.services, GoogleService::gmail));
  };
  auto [a, b] = run_current_thread(both());
  EXPECT_EQ(a.value(), "ya29.new");
  EXPECT_EQ(b.value(), "ya29.new");
  EXPECT_EQ(f.google.requests().size(), 1u);
}

TEST(GoogleAccessToken, RefreshFailuresLeaveTheStoredToken) {
  struct Case {
    test::FakeReply reply;
    std::string error;
    std::string stored_access = "ya29.old";  // a refresh that fails stores nothing
  } cases[] = {
      {{.status = 400, .body = R"({"error":"invalid_grant","error_description":"Bad Request"})"},
       "Token refresh failed: invalid_grant"},
      {{.status = 500, .body = R"({"message":"oops"})"}, "Token refresh failed (HTTP 500)"},
      // An answer that breaks off is unreadable, and says under which status.
      {{.status = 200, .chunks = {R"({"access_token":"ya29.n)"}, .cut_after_chunks = true},
       "The service returned an invalid response (HTTP 200)"},
      {{.status = 200, .body = R"({"access_token":"t","expires_in":0})"},
       "Google returned an already expired access token"},
      {{.status = 200, .body = R"({"access_token":"t","scope":"openid"})"}, missing_scope_message(GoogleService::gmail),
       "t"},
  };
  for (auto& c : cases) {
    RefreshFixture f;
    f.google.on("POST", "/token", c.reply);
    f.keep(GoogleService::gmail, token("a@x.com", kNow - 10));
    EXPECT_EQ(run_current_thread(google_access_token(f.services, GoogleService::gmail)).error().what(), c.error);
    auto stored = run_current_thread(load_google_token(f.services, GoogleService::gmail)).value().value();
    EXPECT_EQ(stored.access_token, c.stored_access) << c.error;
  }
}

}  // namespace
}  // namespace tavrin::integrations::google
