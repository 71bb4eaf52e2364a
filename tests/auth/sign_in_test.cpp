// The personal sign-in through the browser against a loopback maker cloud that plays the browser and
// checks PKCE and the exchange's proof itself: the attempt file, the callback link, the hand-off to the
// interface, the completion with its refusals, expiry and cancel, and the analytics outcomes on the way.
#include "auth/oauth.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "auth/deep_link.hpp"
#include "auth/personal/logout.hpp"
#include "auth/personal/pending_keys.hpp"
#include "auth/session.hpp"
#include "auth/startup.hpp"
#include "auth/support/fake_key_store.hpp"
#include "auth/support/personal_cloud_fixture.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/app/secret_store.hpp"
#include "core/encoding.hpp"
#include "database/storage/private_storage.hpp"
#include "database/storage/sealed_file.hpp"
#include "fakes/fake_sign_in_cloud.hpp"
#include "platform/system.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::auth {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::FakeMakerApi;
using test::FakeReply;
using test::FakeSignInCloud;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kEpoch = 7;

class SignInTest : public personal::testing::MakerApiFixture {
 protected:
  SignInTest() : MakerApiFixture(SignedOut{}) {
    analytics_->persisted.consent_epoch = kEpoch;
    analytics_->path = temp() / "analytics.json";
    analytics_->client = *analytics::AnalyticsClient::create({});  // keeps what it is given
    services_.analytics->set_sign_in_state([state = analytics_] { return state; });
    services_.clock = clock_;
    services_.open_browser = [this](const std::string& url) -> Status {
      opened_.push_back(url);
      if (!browser_works_) return fail("no browser");
      return {};
    };
    // Signed out: no credential yet, and the attempt comes back as this account.
    EXPECT_TRUE(accounts::write_current_user(std::nullopt));
  }
  ~SignInTest() override {
    auto guard = run_current_thread(services_.sign_in->lock());
    *guard = SignInState{};  // its callbacks end before the fixture's folders go
  }

  fs::path attempt_file() const { return data_root() / "oauth-pending.json"; }

  std::string start(OAuthProvider provider = OAuthProvider::google) {
    auto state = run_current_thread(start_personal_sign_in(provider, services_));
    EXPECT_TRUE(state) << state.error().what();
    return state.value_or("");
  }
  Result<std::optional<std::string>> deliver(const std::string& link) {
    return run_current_thread(accept_sign_in_callback(link, services_));
  }
  std::optional<ordered_json> take() {
    auto guard = run_current_thread(services_.sign_in->lock());
    return take_received_callback(*guard, sign_in_now_secs(services_));
  }
  std::string complete(const std::string& state, OAuthProvider provider = OAuthProvider::google) {
    Status done = run_current_thread(complete_personal_sign_in(state, provider, services_));
    return done ? "ok" : done.error().what();
  }
  // Start, browser and callback hand-off: the state of a validated sign-in.
  std::string ready_sign_in(bool consent = false) {
    const std::string state = start();
    auto accepted = deliver(cloud_.play_browser(opened_.back(), "code-1", std::nullopt, consent));
    EXPECT_TRUE(accepted && *accepted) << (accepted ? "" : accepted.error().what());
    EXPECT_TRUE(take());
    return state;
  }
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    std::lock_guard lock(analytics_->mutex);
    for (const auto& event : analytics_->client->queued()) {
      if (event.name == "personal_v2_sign_in") out.push_back(event.properties.at("outcome").get<std::string>());
    }
    return out;
  }
  // The sign-in writes through a connection of its own to a database the test did not open before.
  std::string stored() {
    auto db = run_current_thread(database::app::open_app_database_connection(
        data_root() / "profiles" / test::kSignInUserId / "data" / "app.sqlite"));
    if (!db) return "error: " + db.error().what();
    auto read = run_current_thread(database::app::AppSecretStore(*db).read_secret("auth.tavrin"));
    (void)db->connection().close();
    if (!read) return "error: " + read.error().what();
    return read->value_or("absent");
  }

  std::shared_ptr<analytics::AnalyticsState> analytics_ = std::make_shared<analytics::AnalyticsState>();
  FakeSignInCloud cloud_{api_};
  std::vector<std::string> opened_;
  bool browser_works_ = true;
  std::shared_ptr<test::ManualClock> clock_ =
      std::make_shared<test::ManualClock>(test::ManualClock::at_unix_seconds(kNow));
  personal::SignInRecoveryState recovery_;
};

std::vector<std::pair<std::string, std::string>> query(const std::string& url) {
  auto fields = form_decode_fields(std::string_view(url).substr(url.find('?') + 1));
  return fields.value_or(std::vector<std::pair<std::string, std::string>>{});
}

TEST_F(SignInTest, ASignInRunsFromTheBrowserToAStoredDeviceBoundSession) {
  const std::string state = start();
  EXPECT_EQ(state.size(), 47u);
  EXPECT_TRUE(state.starts_with("desktop:tavrin:"));
  EXPECT_EQ(state.find_first_of("+/="), std::string::npos);

  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(opened_[0].starts_with(api_.base_url() + "/auth/v2/google/desktop?dpop_jkt="));
  const auto fields = query(opened_[0]);
  ASSERT_EQ(fields.size(), 5u);
  const std::vector<std::string> names = {"dpop_jkt", "state", "code_challenge", "code_challenge_method",
                                          "analytics_consent"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(fields[i].first, names[i]);
  EXPECT_EQ(fields[1].second, state);
  EXPECT_EQ(fields[3].second, "S256");
  EXPECT_EQ(fields[4].second, "true");
  // The colons of the state travel escaped.
  EXPECT_NE(opened_[0].find("desktop%3Atavrin%3A"), std::string::npos);

  // The attempt is sealed on disk until its callback arrives.
  auto content = read_state_file(attempt_file());
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->starts_with("TAVRIN-ENCRYPTED-FILE-2\n"));
  auto attempt = load_pending_sign_in(attempt_file());
  ASSERT_TRUE(attempt && *attempt);
  EXPECT_EQ((*attempt)->code_verifier.size(), 43u);
  EXPECT_EQ((*attempt)->analytics_consent_epoch, kEpoch);

  auto accepted = deliver(cloud_.play_browser(opened_[0], "code-1", std::nullopt, true));
  ASSERT_TRUE(accepted) << accepted.error().what();
  EXPECT_EQ(*accepted, state);
  EXPECT_FALSE(fs::exists(attempt_file()));

  auto taken = take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->dump(), R"({"kind":"code","provider":"google","state":")" + state + R"("})");
  EXPECT_FALSE(take());

  EXPECT_EQ(complete(state), "ok");
  const auto exchanges = cloud_.exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_TRUE(exchanges[0].pkce_ok);
  EXPECT_TRUE(exchanges[0].key_bound);
  EXPECT_TRUE(exchanges[0].target_ok);
  EXPECT_TRUE(exchanges[0].proof.signature_valid);
  EXPECT_FALSE(exchanges[0].proof.claims.contains("ath"));
  EXPECT_EQ(exchanges[0].body.at("code"), "code-1");
  EXPECT_EQ(exchanges[0].body.at("analytics_consent"), true);
  EXPECT_EQ(exchanges[0].body.at("platform"), "linux");
  EXPECT_EQ(exchanges[0].body.at("device_label"), "Tavrin on Linux");

  auto profile = personal::parse_stored_credential(stored());
  ASSERT_TRUE(profile) << stored();
  EXPECT_EQ(profile->user.id, test::kSignInUserId);
  ASSERT_TRUE(profile->cloud);
  EXPECT_EQ(profile->cloud->revocation_handle, test::kSignInRevocationHandle);
  EXPECT_EQ(profile->cloud->key, (*attempt)->key);
  EXPECT_EQ(accounts::read_current_user().value_or(std::nullopt), std::optional<std::string>(test::kSignInUserId));
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"started", "succeeded"}));
  std::lock_guard lock(analytics_->mutex);
  EXPECT_EQ(analytics_->persisted.account_id, std::optional<std::string>(test::kSignInUserId));
  EXPECT_TRUE(analytics_->persisted.other.contains("personal_first_cloud"));
}

// The first account takes the device's anonymous identity and is linked to it at once; an account that
// replaces another bound one starts from a fresh identity, so the two are never linked.
TEST_F(SignInTest, ASignedInAccountIsIdentifiedAndOnlyTheFirstOneTakesTheDevicesHistory) {
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing another account" : "first account");
    std::string device;
    {
      std::lock_guard lock(analytics_->mutex);
      analytics_->persisted.account_id = replacing ? std::optional<std::string>("account-before") : std::nullopt;
      analytics_->persisted.identified_account = analytics_->persisted.account_id;
      device = analytics_->persisted.device_id;
      (void)analytics_->client->take_queued();
    }
    EXPECT_EQ(complete(ready_sign_in()), "ok");
    std::lock_guard lock(analytics_->mutex);
    const analytics::PersistedAnalytics& record = analytics_->persisted;
    EXPECT_EQ(record.account_id, std::optional<std::string>(test::kSignInUserId));
    EXPECT_EQ(record.identified_account, record.account_id);
    EXPECT_EQ(record.device_id != device, replacing);
    std::vector<analytics::ClientEvent> identified;
    for (auto& event : analytics_->client->queued()) {
      if (event.name == "$identify") identified.push_back(event);
    }
    ASSERT_EQ(identified.size(), 1u);
    EXPECT_EQ(identified[0].distinct_id, test::kSignInUserId);
    EXPECT_EQ(identified[0].properties, (nlohmann::json{{"$anon_distinct_id", record.device_id}}));
    EXPECT_EQ(analytics::load_analytics_state(analytics_->path).device_id, record.device_id);
  }
}

TEST_F(SignInTest, AMicrosoftSignInNeverCarriesConsent) {
  start(OAuthProvider::microsoft);
  EXPECT_TRUE(opened_.back().ends_with("&analytics_consent=false"));
  auto attempt = load_pending_sign_in(attempt_file());
  ASSERT_TRUE(attempt && *attempt);
  EXPECT_FALSE((*attempt)->analytics_consent_epoch);
}

// The first consent period is numbered 0: consent given in it travels like any other.
TEST_F(SignInTest, ConsentOfTheFirstConsentPeriodTravelsWithAGoogleSignIn) {
  {
    std::lock_guard lock(analytics_->mutex);
    analytics_->persisted.consent_epoch = 0;
  }
  start();
  EXPECT_TRUE(opened_.back().ends_with("&analytics_consent=true"));
  auto attempt = load_pending_sign_in(attempt_file());
  ASSERT_TRUE(attempt && *attempt);
  EXPECT_EQ((*attempt)->analytics_consent_epoch, std::optional<std::uint64_t>(0));
}

TEST_F(SignInTest, ASecondStartSupersedesTheFirstAndAFailedBrowserAbandonsTheAttempt) {
  const std::string first = start();
  const std::string second = start();
  EXPECT_NE(first, second);
  auto attempt = load_pending_sign_in(attempt_file());
  ASSERT_TRUE(attempt && *attempt);
  EXPECT_EQ((*attempt)->state, second);
  // The first attempt's link no longer matches anything.
  auto late = deliver(cloud_.play_browser(opened_[0]));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().what(), "Sign-in state mismatch \u2014 ignoring the callback");

  browser_works_ = false;
  auto refused = run_current_thread(start_personal_sign_in(OAuthProvider::google, services_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Failed to open the browser for sign-in");
  EXPECT_FALSE(fs::exists(attempt_file()));
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"started", "started", "superseded", "started", "superseded",
                                                  "browser_failed"}));
}

TEST_F(SignInTest, WithoutACloudAddressTheSignInSaysSoAndMakesNoAttempt) {
  services_.maker_api_base = "";
  auto refused = run_current_thread(start_personal_sign_in(OAuthProvider::google, services_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "The Tavrin cloud is not configured; set TAVRIN_API_BASE_URL");
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(fs::exists(attempt_file()));
}

TEST_F(SignInTest, TheAttemptFileReadsStrictlyAndIsConsumedOnlyWhenUnchanged) {
  fs::create_directories(data_root());
  const std::string minimal =
      R"({"provider":"google","state":"desktop:tavrin:abcdefghijklmnopqrstuvwxyz012345","code_verifier":"v","created_at":5})";
  // A plain file from before sealing is sealed in place and reads the same afterwards.
  std::ofstream(attempt_file()) << minimal;
  auto loaded = load_pending_sign_in(attempt_file());
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().what());
  EXPECT_FALSE((*loaded)->key);
  EXPECT_FALSE((*loaded)->reporting);
  EXPECT_TRUE(read_state_file(attempt_file())->starts_with("TAVRIN-ENCRYPTED-FILE-2\n"));
  auto again = load_pending_sign_in(attempt_file());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **loaded);
  auto url = sign_in_authorization_url(**loaded, services_);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().what(), "Restart sign-in to enroll this device");

  // Written back: no reporting context is no member at all; the key and the epoch are written as null.
  EXPECT_EQ(serialize_pending_sign_in(**loaded),
            R"({"key":null,"provider":"google","state":"desktop:tavrin:abcdefghijklmnopqrstuvwxyz012345",)"
            R"("code_verifier":"v","created_at":5,"analytics_consent_epoch":null})");

  PendingOAuth other = **loaded;
  other.analytics_consent_epoch = 3;
  auto changed = consume_pending_sign_in(attempt_file(), other);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().what(), "Sign-in changed before its callback could be consumed");
  EXPECT_TRUE(fs::exists(attempt_file()));
  EXPECT_TRUE(consume_pending_sign_in(attempt_file(), **loaded));
  EXPECT_FALSE(fs::exists(attempt_file()));

  // The attempt's report may be null, or its four values in order with the id in another UUID form.
  const std::string head = minimal.substr(0, minimal.size() - 1);
  for (const auto& [reporting, id] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"null", std::nullopt},
           {R"(["{0E4A2C6B-1D3F-4A5B-8C7D-9E0F1A2B3C4D}",2,"google","returning"])",
            "0e4a2c6b-1d3f-4a5b-8c7d-9e0f1a2b3c4d"},
           {R"({"id":"0e4a2c6b1d3f4a5b8c7d9e0f1a2b3c4d","epoch":2,"provider":"google","cohort":"onboarding"})",
            "0e4a2c6b-1d3f-4a5b-8c7d-9e0f1a2b3c4d"}}) {
    SCOPED_TRACE(reporting);
    std::ofstream(attempt_file()) << head + R"(,"reporting":)" + reporting + "}";
    auto read = load_pending_sign_in(attempt_file());
    ASSERT_TRUE(read && *read) << (read ? "none" : read.error().what());
    EXPECT_EQ((*read)->reporting ? std::optional<std::string>((*read)->reporting->id) : std::nullopt, id);
  }

  for (const std::string& text : std::vector<std::string>{"not json", minimal.substr(0, minimal.size() - 1) + R"(,"state":"x"})",
                                 R"({"provider":"apple","state":"s","code_verifier":"v","created_at":5})"}) {
    SCOPED_TRACE(text);
    std::ofstream(attempt_file()) << text;
    auto none = load_pending_sign_in(attempt_file());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(fs::exists(attempt_file()));
  }
}

TEST(SignInCallback, LinksAreCheckedAgainstTheAttempt) {
  const std::string s = "desktop:tavrin:abcdefghijklmnopqrstuvwxyz012345";
  const std::string base = "ai.tavrin://oauth/callback?state=" + s + "&provider=google";
  const ExpectedAttempt google{s, OAuthProvider::google};
  struct Case {
    const char* name;
    std::string url;
    std::optional<ExpectedAttempt> expected;
    std::string outcome;  // "none", "code:<code>:<consent>", "error:<code>" or the error text
  };
  const std::vector<Case> cases = {
      {"a code", base + "&code=c1", google, "code:c1:0"},
      {"trailing slashes", "ai.tavrin://oauth/callback///?state=" + s + "&provider=google&code=c1", google, "code:c1:0"},
      {"another host", "ai.tavrin://auth/callback?code=c1", google, "none"},
      {"a port", "ai.tavrin://oauth:1/callback?state=" + s + "&provider=google&code=c1", google, "code:c1:0"},
      {"user information", "ai.tavrin://x@oauth/callback?state=" + s + "&provider=google&code=c1", google,
       "code:c1:0"},
      {"another host behind user information", "ai.tavrin://oauth@auth/callback?code=c1", google, "none"},
      {"a port out of range", "ai.tavrin://oauth:65536/callback?code=c1", google, "none"},
      {"a port with a letter", "ai.tavrin://oauth:1a/callback?code=c1", google, "none"},
      {"a longer path", "ai.tavrin://oauth/callbackx?code=c1", google, "none"},
      {"another scheme", "https://oauth/callback?code=c1", google, "none"},
      {"consent", base + "&code=c1&analytics_consent=true", google, "code:c1:1"},
      {"consent in capitals", base + "&code=c1&analytics_consent=TRUE", google, "code:c1:0"},
      {"consent twice", base + "&code=c1&analytics_consent=true&analytics_consent=true", google, "code:c1:0"},
      {"two states", base + "&state=" + s + "&code=c1", google, "Sign-in callback had duplicate parameters"},
      {"no state", "ai.tavrin://oauth/callback?code=c1", google, "Sign-in callback had no Tavrin desktop state"},
      {"only the prefix", "ai.tavrin://oauth/callback?state=desktop:tavrin:&code=c1", google,
       "Sign-in callback had no Tavrin desktop state"},
      {"a web state", "ai.tavrin://oauth/callback?state=web:abc&code=c1", google,
       "Web sign-in callback delivered to the desktop app"},
      {"no attempt", base + "&code=c1", std::nullopt, "No sign-in is in progress (link expired?)"},
      {"another state", base + "&code=c1", ExpectedAttempt{s + "x", OAuthProvider::google},
       "Sign-in state mismatch \u2014 ignoring the callback"},
      {"another provider", base + "&code=c1", ExpectedAttempt{s, OAuthProvider::microsoft},
       "Sign-in provider mismatch \u2014 ignoring the callback"},
      {"denied with a code", base + "&error=access_denied&code=c1", google, "error:access_denied"},
      {"unavailable", base + "&error=temporarily_unavailable", google, "error:temporarily_unavailable"},
      {"another error", base + "&error=invalid_request", google, "error:oauth_error"},
      {"an empty code", base + "&code=", google, "Sign-in callback had no authorization code"},
      {"a query only in the fragment", "ai.tavrin://oauth/callback#?state=" + s + "&provider=google&code=c1", google,
       "Sign-in callback had no Tavrin desktop state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_sign_in_callback(c.url, c.expected);
    std::string got;
    if (!parsed) {
      got = parsed.error().what();
    } else if (!*parsed) {
      got = "none";
    } else if ((*parsed)->is_error) {
      got = "error:" + (*parsed)->value;
    } else {
      got = "code:" + (*parsed)->value + ":" + ((*parsed)->analytics_consent ? "1" : "0");
    }
    EXPECT_EQ(got, c.outcome);
  }
}

TEST_F(SignInTest, TheExchangeIsRefusedWithTheServicesOwnTexts) {
  FakeReply skew = FakeMakerApi::challenge("proof_clock_skew", {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}});
  test::SessionAnswer wrong_type;
  wrong_type.token_type = "dpop";
  test::SessionAnswer short_life;
  short_life.expires_in = 0;
  test::SessionAnswer long_life;
  long_life.expires_in = 901;
  // Whatever the answer gives twice refuses it, a member of the session or a field of its user.
  const auto given_twice = [](const char* member, const char* at) {
    FakeReply reply = FakeSignInCloud::sign_in_reply();
    reply.body.insert(reply.body.find(at) + std::string_view(at).size(), member);
    return reply;
  };
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a session member twice", {given_twice(R"("expires_in":900,)", "{")}, "Invalid personal sign-in response"},
      {"a user field twice", {given_twice(R"("name":"Bea",)", R"("user":{)")}, "Invalid personal sign-in response"},
      {"proof rejected", {FakeMakerApi::challenge("invalid_dpop_proof")},
       std::string(personal::kProofRejectedText)},
      {"an unusable clock", {skew}, std::string(personal::kCheckClockText)},
      {"forbidden", {{.status = 403}}, std::string(personal::kAccessDeniedText)},
      {"service down", {{.status = 503}}, std::string(personal::kServiceUnavailableText)},
      {"another status", {{.status = 418}}, "Personal sign-in failed (HTTP 418)"},
      {"not JSON", {{.status = 200, .body = "{"}}, "Invalid personal sign-in response"},
      {"no user", {{.status = 200, .body = R"({"access_token":"a"})"}}, "Invalid personal sign-in response"},
      {"token type in lower case", {FakeSignInCloud::sign_in_reply(wrong_type)}, "Invalid personal cloud session"},
      {"no lifetime", {FakeSignInCloud::sign_in_reply(short_life)}, "Invalid personal cloud session"},
      {"too long a lifetime", {FakeSignInCloud::sign_in_reply(long_life)}, "Invalid personal cloud session"},
      {"the user id in capitals", {FakeSignInCloud::sign_in_reply({}, "0F8FAD5B-D9CB-469F-A165-70867728950E")},
       "Invalid enrollment identity"},
      {"no revocation handle", {FakeSignInCloud::sign_in_reply({}, test::kSignInUserId, std::nullopt)},
       "Invalid enrollment identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.script_exchange(c.replies);
    const std::string state = ready_sign_in();
    (void)analytics_->client->take_queued();
    EXPECT_EQ(complete(state), c.text);
    // Nothing was stored: the account's database was never even made.
    EXPECT_FALSE(fs::exists(data_root() / "profiles" / test::kSignInUserId / "data" / "app.sqlite"));
    EXPECT_EQ(accounts::read_current_user().value_or(std::nullopt), std::nullopt);
    EXPECT_EQ(outcomes(), std::vector<std::string>{"exchange_failed"});
    // The sign-in cannot be retried: the validated sign-in was taken.
    EXPECT_EQ(complete(state), "No validated sign-in is ready to complete");
  }
}

TEST_F(SignInTest, TheAnswersUserMayRepeatWhatItDoesNotReadAndItsLastFieldSourceCounts) {
  FakeReply reply = FakeSignInCloud::sign_in_reply();
  const std::string at = R"("user":{)";
  reply.body.insert(reply.body.find(at) + at.size(),
                    R"("future":1,"future":[2],"profile_field_sources":{"name":"idp","name":"user"},)");
  cloud_.script_exchange({reply});
  EXPECT_EQ(complete(ready_sign_in()), "ok");
  auto profile = personal::parse_stored_credential(stored());
  ASSERT_TRUE(profile) << stored();
  EXPECT_EQ(profile->user.name, "Ada");
  EXPECT_EQ(profile->user.profile_field_sources, (std::map<std::string, std::string>{{"name", "user"}}));
}

std::string http_date_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

TEST_F(SignInTest, AClockSkewIsMeasuredOnceAndTheExchangeRetriedWithAFreshProof) {
  const FakeReply skew = FakeMakerApi::challenge("proof_clock_skew", {{"Date", http_date_now()}});
  cloud_.script_exchange({skew, FakeSignInCloud::sign_in_reply()});
  EXPECT_EQ(complete(ready_sign_in()), "ok");
  auto exchanges = cloud_.exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_NE(exchanges[0].proof.claims.at("jti"), exchanges[1].proof.claims.at("jti"));

  // A second skew answer ends the completion.
  cloud_.script_exchange({skew, skew});
  EXPECT_EQ(complete(ready_sign_in()), std::string(personal::kCheckClockText));
  EXPECT_EQ(cloud_.exchanges().size(), 4u);
}

TEST_F(SignInTest, ExpiryCancelAndMismatchLeaveTheRightThingsBehind) {
  // A wrong provider leaves the validated sign-in for the right call.
  std::string state = ready_sign_in();
  EXPECT_EQ(complete(state, OAuthProvider::microsoft), "Sign-in attempt mismatch \u2014 ignoring completion");
  EXPECT_EQ(complete(state + "x"), "Sign-in attempt mismatch \u2014 ignoring completion");
  clock_->advance(std::chrono::seconds(299));
  EXPECT_EQ(complete(state), "ok");

  struct Case {
    const char* name;
    std::uint64_t wait;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"299 s after the callback", 299, "ok"},
                                         {"300 s after the callback", 300, "Sign-in expired. Please try again"}}) {
    SCOPED_TRACE(c.name);
    clock_->set_system(test::ManualClock::at_unix_seconds(kNow));
    state = ready_sign_in();
    (void)analytics_->client->take_queued();
    clock_->advance(std::chrono::seconds(c.wait));
    EXPECT_EQ(complete(state), c.text);
    if (c.wait >= 300) {
      EXPECT_EQ(outcomes(), std::vector<std::string>{"expired"});
    }
  }

  // Cancelling after the hand-off discards the validated sign-in.
  clock_->set_system(test::ManualClock::at_unix_seconds(kNow));
  state = ready_sign_in();
  (void)analytics_->client->take_queued();
  {
    auto guard = run_current_thread(services_.sign_in->lock());
    EXPECT_TRUE(abandon_sign_in_attempt(*guard, attempt_file(), state, "cancelled", services_));
    EXPECT_TRUE(abandon_sign_in_attempt(*guard, attempt_file(), state, "cancelled", services_));
  }
  EXPECT_EQ(outcomes(), std::vector<std::string>{"cancelled"});
  EXPECT_EQ(complete(state), "No validated sign-in is ready to complete");

  // Cancelling before the callback removes the attempt file; a link that arrives later is ignored.
  state = start();
  {
    auto guard = run_current_thread(services_.sign_in->lock());
    EXPECT_TRUE(abandon_sign_in_attempt(*guard, attempt_file(), "desktop:tavrin:other", "cancelled", services_));
    EXPECT_TRUE(fs::exists(attempt_file()));
    EXPECT_TRUE(abandon_sign_in_attempt(*guard, attempt_file(), state, "cancelled", services_));
  }
  EXPECT_FALSE(fs::exists(attempt_file()));
  auto late = deliver(cloud_.play_browser(opened_.back()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().what(), "No sign-in is in progress (link expired?)");

  // An attempt file 300 s old no longer takes a callback, though it is still there.
  start();
  clock_->advance(std::chrono::seconds(300));
  late = deliver(cloud_.play_browser(opened_.back()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().what(), "No sign-in is in progress (link expired?)");
  EXPECT_TRUE(fs::exists(attempt_file()));
}

// Every way a callback ends before its exchange deletes the attempt's key from the key store the
// sign-in was started with, and takes its entry off the pending keys list.
TEST_F(SignInTest, ACallbackEndedBeforeItsExchangeRetiresItsKeyInTheSignInsKeyStore) {
  auto store = std::make_shared<personal::testing::FakeKeyStore>();
  services_.key_store = store;
  struct Case {
    const char* name;
    std::function<void(const std::string& state)> end;
  };
  const std::vector<Case> cases = {
      {"taken, then cancelled",
       [&](const std::string& state) {
         ASSERT_TRUE(take());
         auto guard = run_current_thread(services_.sign_in->lock());
         EXPECT_TRUE(abandon_sign_in_attempt(*guard, attempt_file(), state, "cancelled", services_));
       }},
      {"cancelled before it was taken",
       [&](const std::string& state) {
         auto guard = run_current_thread(services_.sign_in->lock());
         EXPECT_TRUE(abandon_sign_in_attempt(*guard, attempt_file(), state, "cancelled", services_));
       }},
      {"taken, and expired at its completion",
       [&](const std::string& state) {
         ASSERT_TRUE(take());
         clock_->advance(std::chrono::seconds(300));
         EXPECT_EQ(complete(state), "Sign-in expired. Please try again");
       }},
      {"expired while waiting to be taken",
       [&](const std::string&) {
         clock_->advance(std::chrono::seconds(300));
         EXPECT_FALSE(take());
       }},
      {"superseded by the next start",
       [&](const std::string&) {
         ASSERT_TRUE(take());
         start();
         // Only the new attempt's key is left.
         ASSERT_EQ(store->keys.size(), 1u);
         auto guard = run_current_thread(services_.sign_in->lock());
         auto attempt = load_pending_sign_in(attempt_file());
         ASSERT_TRUE(attempt && *attempt);
         EXPECT_TRUE(abandon_sign_in_attempt(*guard, attempt_file(), (*attempt)->state, "cancelled", services_));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->set_system(test::ManualClock::at_unix_seconds(kNow));
    const std::string state = start();
    ASSERT_EQ(store->keys.size(), 1u);
    ASSERT_TRUE(deliver(cloud_.play_browser(opened_.back())));
    c.end(state);
    EXPECT_TRUE(store->keys.empty());
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(data_root() / "pending-personal-keys", ec) ||
                fs::is_empty(data_root() / "pending-personal-keys", ec));
  }
}

TEST_F(SignInTest, AProviderErrorIsHandedOverOnceAndAWaitingCallbackExpires) {
  const std::string state = start();
  auto accepted = deliver(cloud_.play_browser(opened_.back(), "", std::string("access_denied")));
  ASSERT_TRUE(accepted && *accepted);
  (void)analytics_->client->take_queued();
  auto taken = take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->dump(),
            R"({"kind":"error","provider":"google","state":")" + state + R"(","message":"access_denied"})");
  EXPECT_EQ(outcomes(), std::vector<std::string>{"provider_denied"});

  start();
  ASSERT_TRUE(deliver(cloud_.play_browser(opened_.back())));
  clock_->advance(std::chrono::seconds(300));
  EXPECT_FALSE(take());
}

TEST_F(SignInTest, OutcomesStopWhenConsentChangesAndWithoutConsentNothingIsRecorded) {
  const std::string state = ready_sign_in(true);
  {
    std::lock_guard lock(analytics_->mutex);
    analytics_->persisted.consent_epoch = kEpoch + 1;
  }
  EXPECT_EQ(complete(state), "ok");
  EXPECT_EQ(outcomes(), std::vector<std::string>{"started"});
  EXPECT_FALSE(cloud_.exchanges().back().body.at("analytics_consent").get<bool>());
  EXPECT_FALSE(analytics_->persisted.other.contains("personal_first_cloud"));

  (void)analytics_->client->take_queued();
  analytics_->persisted.analytics_enabled = false;
  start();
  auto attempt = load_pending_sign_in(attempt_file());
  ASSERT_TRUE(attempt && *attempt);
  EXPECT_FALSE((*attempt)->reporting);
  EXPECT_TRUE(outcomes().empty());
}

TEST_F(SignInTest, WithoutAnAnalyticsClientTheSignInCompletesWithoutReportingOrIdentity) {
  services_.analytics->set_sign_in_state(nullptr);
  const std::string state = ready_sign_in();
  EXPECT_EQ(complete(state), "ok");
  EXPECT_FALSE(cloud_.exchanges().back().body.at("analytics_consent").get<bool>());
  EXPECT_TRUE(outcomes().empty());
  EXPECT_FALSE(analytics_->persisted.account_id);
}

TEST_F(SignInTest, AnAnalyticsClientShuttingDownTakesNoIdentityAndTheSignInStillSucceeds) {
  const std::string state = ready_sign_in();
  run_current_thread([](std::shared_ptr<analytics::AnalyticsState> analytics) -> Task<void> {
    auto flag = co_await analytics->shutdown_lock.lock();
    analytics->shut_down = true;
  }(analytics_));
  // The failed identification is written to the log, not only to the terminal.
  auto capture = std::make_shared<test::LogCapture>();
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {capture}}));
  EXPECT_EQ(complete(state), "ok");
  shutdown_logging();
  const auto lines = capture->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[analytics] sign-in identification failed: analytics is shutting down"),
            lines.end());
  EXPECT_EQ(accounts::read_current_user().value_or(std::nullopt), std::optional<std::string>(test::kSignInUserId));
  std::lock_guard lock(analytics_->mutex);
  EXPECT_FALSE(analytics_->persisted.account_id);
}

TEST_F(SignInTest, StartingRegistersTheDeepLinkHandlerWithTheDesktop) {
  // An earlier version's second entry for the scheme goes: one handler is left.
  std::filesystem::create_directories(temp() / "data" / "applications");
  std::ofstream(temp() / "data" / "applications" / "tavrin-deep-link.desktop") << "[Desktop Entry]\n";
  start();
  EXPECT_FALSE(std::filesystem::exists(temp() / "data" / "applications" / "tavrin-deep-link.desktop"));
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe);
  auto registered = deep_link_registered(*exe);
  ASSERT_TRUE(registered) << registered.error().what();
  EXPECT_TRUE(*registered);
  auto entry = read_state_file(temp() / "data" / "applications" / "tavrin-url-ai.tavrin.desktop");
  ASSERT_TRUE(entry);
  // A plain path is written bare, so that launchers that take the Exec line's first word as the program
  // (xdg-open on a bare window manager) can run it; another is quoted.
  const std::string path = exe->string();
  const bool plain = path.find_first_of(" \t\"'\\><~|&;$*?#()`%=") == std::string::npos;
  EXPECT_NE(entry->find(plain ? "Exec=" + path + " %u\n" : "Exec=\"" + path + "\" %u\n"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/ai.tavrin;\n"), std::string::npos);
  EXPECT_NE(entry->find("NoDisplay=true\n"), std::string::npos);
  // Another executable's registration is replaced; the file's other lines stay.
  std::ofstream(temp() / "config" / "mimeapps.list")
      << "[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/ai.tavrin=other.desktop\n";
  EXPECT_FALSE(*deep_link_registered(*exe));
  ensure_deep_link_registration();
  EXPECT_TRUE(*deep_link_registered(*exe));
  EXPECT_EQ(*read_state_file(temp() / "config" / "mimeapps.list"),
            "[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/ai.tavrin=tavrin-url-ai.tavrin.desktop\n");
  EXPECT_FALSE(*deep_link_registered("/elsewhere/Tavrin"));
}

TEST_F(SignInTest, AMimeappsListKeptAsALinkIsReadThroughTheLinkAndStaysOne) {
  // A dotfile manager keeps the user's mimeapps.list in its repository, linked into place.
  std::filesystem::create_directories(temp() / "dotfiles");
  std::filesystem::create_directories(temp() / "config");
  std::ofstream(temp() / "dotfiles" / "mimeapps.list") << "[Default Applications]\ntext/html=browser.desktop\n";
  std::filesystem::create_symlink(temp() / "dotfiles" / "mimeapps.list", temp() / "config" / "mimeapps.list");
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe);
  auto before = deep_link_registered(*exe);
  ASSERT_TRUE(before) << before.error().what();
  EXPECT_FALSE(*before);
  ensure_deep_link_registration();
  auto after = deep_link_registered(*exe);
  ASSERT_TRUE(after) << after.error().what();
  EXPECT_TRUE(*after);
  EXPECT_TRUE(std::filesystem::is_symlink(temp() / "config" / "mimeapps.list"));
  EXPECT_EQ(*read_file(temp() / "dotfiles" / "mimeapps.list"),
            "[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/ai.tavrin=tavrin-url-ai.tavrin.desktop\n");
}

TEST_F(SignInTest, AnAcceptedLinkBringsTheMainWindowForwardThroughTheApplicationsReveal) {
  Runtime runtime;  // the application's; stopped after it, before the fixture's folders go back
  runtime.start(1);
  platform::framework::AppBuilder builder{platform::framework::AppConfig{}};
  builder.bridge(false).executor(runtime.executor());
  auto built = std::move(builder).build();
  ASSERT_TRUE(built) << built.error().what();
  const platform::framework::AppHandle app = built->handle();
  auto link = [&] { return cloud_.play_browser(opened_.back(), "code-1", std::nullopt, false); };

  // An application without a reveal still takes the callback.
  start();
  run_current_thread(handle_sign_in_deep_links(app, {link()}, services_));
  EXPECT_TRUE(take());

  EXPECT_EQ(register_auth_startup(app, services_, {}),
            (std::vector<std::string>{std::string(kSignInAnalyticsSeam), std::string(kMainWindowRevealSeam)}));
  int reveals = 0;
  EXPECT_TRUE(register_auth_startup(app, services_,
                                    {.sign_in_analytics = [state = analytics_] { return state; },
                                     .reveal_main_window = [&](const platform::framework::AppHandle&) -> Status {
                                       ++reveals;
                                       return fail("no window");  // only logged
                                     }})
                  .empty());
  start();
  // Links that are not taken reveal nothing, and are told to the log alone, never the terminal; a taken one
  // reveals the window once.
  auto log = std::make_shared<test::LogCapture>();
  ASSERT_TRUE(init_logging({.console = true, .file = std::nullopt, .level = LogLevel::info, .writers = {log}}));
  testing::internal::CaptureStderr();
  run_current_thread(
      handle_sign_in_deep_links(app, {"https://oauth/callback?code=c1", "ai.tavrin://oauth/callback?code=c1"}, services_));
  const std::string terminal = testing::internal::GetCapturedStderr();
  shutdown_logging();
  EXPECT_EQ(terminal.find("ignored deep link"), std::string::npos) << terminal;
  const auto lines = log->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[auth::oauth] ignored deep link: Sign-in callback had no Tavrin desktop state"),
            lines.end());
  EXPECT_EQ(reveals, 0);
  run_current_thread(handle_sign_in_deep_links(app, {link()}, services_));
  EXPECT_EQ(reveals, 1);
  EXPECT_TRUE(take());
}

}  // namespace
}  // namespace tavrin::auth

namespace tavrin::auth {
namespace {

TEST_F(SignInTest, AStorageFailureHandsTheNewSessionToSignOutOrRevokesItAtOnce) {
  // The account's database cannot be made: a folder stands where its file would be.
  fs::create_directories(data_root() / "profiles" / test::kSignInUserId / "data" / "app.sqlite");
  std::string state = ready_sign_in();
  (void)analytics_->client->take_queued();
  const std::string stored_error = complete(state);
  EXPECT_NE(stored_error, "ok");
  EXPECT_NE(stored_error, "personal_logout_unconfirmed");
  EXPECT_TRUE(fs::exists(data_root() / "pending-personal-logout" / test::SessionAnswer{}.session_id));
  EXPECT_TRUE(cloud_.logout_handles().empty());
  EXPECT_EQ(outcomes(), std::vector<std::string>{"storage_failed"});
  EXPECT_EQ(accounts::read_current_user().value_or(std::nullopt), std::nullopt);

  // When not even the record can be written, the session is revoked at once; only a 204 confirms it.
  fs::remove_all(data_root() / "pending-personal-logout");
  std::ofstream(data_root() / "pending-personal-logout") << "in the way";
  struct Case {
    int status;
    bool confirmed;
  };
  for (const Case& c : std::vector<Case>{{204, true}, {200, false}}) {
    SCOPED_TRACE(c.status);
    cloud_.script_logout({{.status = c.status}});
    state = ready_sign_in();
    const std::string error = complete(state);
    EXPECT_EQ(error == "personal_logout_unconfirmed", !c.confirmed) << error;
    EXPECT_EQ(fs::exists(data_root() / "unconfirmed-personal-logout"), !c.confirmed);
  }
  EXPECT_EQ(cloud_.logout_handles(), std::vector<std::string>(2, test::kSignInRevocationHandle));
}

TEST_F(SignInTest, TheRecoveryExpiresOldAttemptsAndDeletesDamagedOnes) {
  start();
  clock_->set_system(test::ManualClock::at_unix_seconds(kNow + 299));
  run_current_thread(personal::recover_pending_sign_in_state_once(recovery_, services_));
  EXPECT_TRUE(fs::exists(attempt_file()));
  (void)analytics_->client->take_queued();
  clock_->set_system(test::ManualClock::at_unix_seconds(kNow + 300));
  run_current_thread(personal::recover_pending_sign_in_state_once(recovery_, services_));
  run_current_thread(personal::recover_pending_sign_in_state_once(recovery_, services_));
  EXPECT_FALSE(fs::exists(attempt_file()));
  EXPECT_EQ(outcomes(), std::vector<std::string>{"expired"});

  // A received callback expires with the attempt it came from.
  clock_->set_system(test::ManualClock::at_unix_seconds(kNow));
  start();
  ASSERT_TRUE(deliver(cloud_.play_browser(opened_.back())));
  (void)analytics_->client->take_queued();
  clock_->set_system(test::ManualClock::at_unix_seconds(kNow + 300));
  run_current_thread(personal::recover_pending_sign_in_state_once(recovery_, services_));
  EXPECT_EQ(outcomes(), std::vector<std::string>{"expired"});
  EXPECT_FALSE(take());

  std::ofstream(attempt_file()) << "damaged";
  run_current_thread(personal::recover_pending_sign_in_state_once(recovery_, services_));
  EXPECT_FALSE(fs::exists(attempt_file()));

  // While the attempt file cannot be opened the pass settles nothing, the waiting callback included.
  clock_->set_system(test::ManualClock::at_unix_seconds(kNow));
  start();
  ASSERT_TRUE(deliver(cloud_.play_browser(opened_.back())));
  (void)analytics_->client->take_queued();
  std::ofstream(attempt_file()) << "TAVRIN-ENCRYPTED-FILE-2\n" << std::string(36, 'x') << "not sealed by this device";
  clock_->set_system(test::ManualClock::at_unix_seconds(kNow + 300));
  run_current_thread(personal::recover_pending_sign_in_state_once(recovery_, services_));
  EXPECT_TRUE(outcomes().empty());
  EXPECT_TRUE(fs::exists(attempt_file()));
  fs::remove(attempt_file());
  run_current_thread(personal::recover_pending_sign_in_state_once(recovery_, services_));
  EXPECT_EQ(outcomes(), std::vector<std::string>{"expired"});
}

TEST_F(SignInTest, TheRecoveryDeletesOnlyPlatformKeysNoCredentialUses) {
  auto store = std::make_shared<personal::testing::FakeKeyStore>();
  services_.key_store = store;
  std::vector<personal::Key> keys;
  for (int i = 0; i < 5; ++i) {
    auto key = personal::create_device_key(*store);
    ASSERT_TRUE(key) << key.error().what();
    ASSERT_EQ(key->kind, personal::KeyKind::Platform);
    keys.push_back(std::move(*key));
  }
  const fs::path folder = data_root() / "pending-personal-keys";
  auto entry = [&](const personal::Key& key, std::uint64_t age, const std::optional<std::string>& account) {
    nlohmann::json record = {{"created_at", kNow - age}, {"account", account ? nlohmann::json(*account) : nlohmann::json()}};
    ASSERT_TRUE(database::storage::write_sealed_file(folder / key.material, byte_view(record.dump())));
  };
  // The account whose stored credential still enrols keys[2].
  const std::string account = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  {
    auto db = run_current_thread(database::app::open_app_database_connection(data_root() / "profiles" / account /
                                                                              "data" / "app.sqlite"));
    ASSERT_TRUE(db) << db.error().what();
    personal::Profile profile;
    profile.user.id = account;
    profile.verified_at = 1;
    profile.cloud.emplace();
    profile.cloud->key = keys[2];
    profile.cloud->session_id = *personal::Uuid::parse(test::SessionAnswer{}.session_id);
    profile.cloud->refresh_token = "r";
    profile.cloud->revocation_handle = test::kSignInRevocationHandle;
    ASSERT_TRUE(run_current_thread(database::app::AppSecretStore(*db).set_secret(
        "auth.tavrin", *personal::serialize_personal_credential(profile))));
    (void)db->connection().close();
  }
  entry(keys[0], 659, std::nullopt);
  entry(keys[1], 660, std::nullopt);
  // Written in capitals, the account still names its profile folder.
  std::string shouting = account;
  std::transform(shouting.begin(), shouting.end(), shouting.begin(), [](unsigned char c) { return std::toupper(c); });
  entry(keys[2], 660, shouting);
  entry(keys[3], 660, "0e8f8f47-1d35-4b0e-8d38-3d6f3b1c7e11");  // an account without a database
  std::ofstream(folder / "notes.txt") << "not an entry";
  fs::create_directories(folder / "11111111-2222-4333-8444-555555555555");
  // An old entry reached through a link, under its key's own name: links are never followed.
  entry(keys[4], 660, std::nullopt);
  fs::create_directories(data_root() / "elsewhere");
  fs::rename(folder / keys[4].material, data_root() / "elsewhere" / keys[4].material);
  fs::create_symlink(data_root() / "elsewhere" / keys[4].material, folder / keys[4].material);

  const std::size_t before = store->keys.size();
  run_current_thread(personal::recover_pending_sign_in_state_once(recovery_, services_));
  EXPECT_TRUE(fs::exists(folder / keys[0].material));
  EXPECT_FALSE(fs::exists(folder / keys[1].material));
  EXPECT_FALSE(fs::exists(folder / keys[2].material));
  EXPECT_FALSE(fs::exists(folder / keys[3].material));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(folder / "11111111-2222-4333-8444-555555555555"));
  EXPECT_TRUE(fs::is_symlink(folder / keys[4].material));
  // keys[1] and keys[3] are gone; the young one, the one in use and the linked one stay.
  EXPECT_EQ(store->keys.size(), before - 2);
}

// Returning only for a database in a profile folder of this machine's own: a link to one elsewhere, or a
// profile without its database, leaves the user onboarding.
TEST(SignInCohort, OnlyAProfileFolderHoldingItsDatabaseMakesTheUserReturning) {
  test::TempDir temp("tavrin-cohort");
  const fs::path root = temp.path() / "Tavrin";
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(elsewhere / "data");
  std::ofstream(elsewhere / "data" / "app.sqlite") << "db";
  const Result<fs::path> unresolved = fail("no data folder");

  EXPECT_EQ(sign_in_cohort(true, unresolved), Cohort::returning) << "signed in";
  EXPECT_EQ(sign_in_cohort(false, unresolved), Cohort::unknown);
  EXPECT_EQ(sign_in_cohort(false, root), Cohort::onboarding) << "no profiles folder";
  fs::create_directories(root / "profiles" / "empty" / "data");
  EXPECT_EQ(sign_in_cohort(false, root), Cohort::onboarding) << "a profile without its database";
  fs::create_directory_symlink(elsewhere, root / "profiles" / "linked");
  EXPECT_EQ(sign_in_cohort(false, root), Cohort::onboarding) << "a link to a profile elsewhere";
  fs::create_directories(root / "profiles" / "kept" / "data");
  std::ofstream(root / "profiles" / "kept" / "data" / "app.sqlite") << "db";
  EXPECT_EQ(sign_in_cohort(false, root), Cohort::returning);

  fs::remove_all(root / "profiles");
  std::ofstream(root / "profiles") << "not a folder";
  EXPECT_EQ(sign_in_cohort(false, root), Cohort::unknown) << "a profiles folder that cannot be listed";
}

TEST(SessionStatus, TheStoredCredentialReadsAsAStatus) {
  const std::string user = R"("user":{"id":"u-1","email":"a@b","name":"A"})";
  struct Case {
    const char* name;
    std::string stored;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"complete", "{" + user + R"(,"verified_at":5,"cloud":{},"other":1})", "authenticated"},
      {"no verified_at", "{" + user + "}", "expired"},
      {"a null verified_at", "{" + user + R"(,"verified_at":null})", "expired"},
      {"a negative verified_at", "{" + user + R"(,"verified_at":-1})", "expired"},
      {"no user", R"({"verified_at":5})", "expired"},
      {"not JSON", "nope", "expired"},
      {"a user id of 129 characters", R"({"user":{"id":")" + std::string(129, 'a') + R"(","email":"","name":""},"verified_at":5})",
       "expired"},
      {"a user id of 128 characters", R"({"user":{"id":")" + std::string(128, 'a') + R"(","email":"","name":""},"verified_at":5})",
       "authenticated"},
      {"a dot in the user id", R"({"user":{"id":"a.b","email":"","name":""},"verified_at":5})", "expired"},
      {"email_verified that is no flag", R"({"user":{"id":"u","email":"","name":"","email_verified":"yes"},"verified_at":5})",
       "authenticated"},
      {"verified_at twice", "{" + user + R"(,"verified_at":5,"verified_at":6})", "expired"},
      {"user twice", "{" + user + "," + user + R"(,"verified_at":5})", "expired"},
      {"a skipped member twice", "{" + user + R"(,"verified_at":5,"cloud":{},"cloud":{}})", "authenticated"},
      {"a repeat inside a skipped member", "{" + user + R"(,"verified_at":5,"cloud":{"a":1,"a":2}})", "authenticated"},
      {"a user field twice", R"({"user":{"id":"u","id":"v","email":"","name":""},"verified_at":5})", "expired"},
      {"text after the record", "{" + user + R"(,"verified_at":5} x)", "expired"},
      {"white space after the record", "{" + user + R"(,"verified_at":5} )" + "\n", "authenticated"},
      {"a fractional verified_at", "{" + user + R"(,"verified_at":5.5})", "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AuthStatus status = auth_status_of_stored(c.stored);
    const auto json = nlohmann::json::parse(serialize_auth_status(status));
    EXPECT_EQ(json.at("status"), c.status);
    if (c.status == "authenticated") {
      EXPECT_EQ(json.at("sessionId"), app_session_id());
    }
  }
  EXPECT_EQ(serialize_auth_status(AuthStatus{}), R"({"status":"signedOut"})");
  auto authenticated = auth_status_of_stored("{" + user + R"(,"verified_at":5})");
  EXPECT_EQ(serialize_auth_status(authenticated),
            R"({"status":"authenticated","user":{"id":"u-1","email":"a@b","name":"A"},"sessionId":")" + app_session_id() +
                R"("})");
  EXPECT_EQ(auth_status_for_account_error("Encrypted profile cannot be unlocked")->kind, AuthStatusKind::storage_locked);
  EXPECT_EQ(auth_status_for_account_error("Secure storage requires macOS or Windows")->kind,
            AuthStatusKind::storage_unsupported);
  EXPECT_EQ(auth_status_for_account_error("Your saved account needs online verification")->kind,
            AuthStatusKind::verification_required);
  EXPECT_EQ(auth_status_for_account_error("something else").error().what(), "something else");
}

}  // namespace
}  // namespace tavrin::auth

namespace tavrin::auth {
namespace {

TEST_F(SignInTest, ACompletionCutShortBeforeTheAccountBecameCurrentIsSignedOutByTheNextStart) {
  EXPECT_EQ(complete(ready_sign_in()), "ok");
  const fs::path marker = data_root() / "pending-personal-sign-in" / test::kSignInUserId;
  EXPECT_FALSE(fs::exists(marker));

  // Finished: the marker of a completed sign-in only goes away.
  ASSERT_TRUE(database::storage::write_private_file(marker, std::string_view("sign-in")));
  run_current_thread(personal::recover_pending_sign_in_state_once(recovery_, services_));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(data_root() / "pending-personal-clear" / test::kSignInUserId));
  EXPECT_NE(stored(), "absent");

  // Killed after the credential landed and before current-user.json named the account.
  ASSERT_TRUE(accounts::write_current_user(std::nullopt));
  ASSERT_TRUE(database::storage::write_private_file(marker, std::string_view("sign-in")));
  run_current_thread(personal::recover_pending_sign_in_state_once(recovery_, services_));
  EXPECT_FALSE(fs::exists(marker));
  run_current_thread(personal::complete_pending_sign_outs_once(services_));
  EXPECT_EQ(stored(), "absent");
  EXPECT_FALSE(fs::exists(data_root() / "pending-personal-clear" / test::kSignInUserId));
  EXPECT_EQ(cloud_.logout_handles(), std::vector<std::string>{test::kSignInRevocationHandle});
}

}  // namespace
}  // namespace tavrin::auth

namespace tavrin::auth {
namespace {

class PendingKeyChange : public personal::testing::MakerApiFixture {
 protected:
  personal::SignInRecoveryState recovery_;
};

TEST_F(PendingKeyChange, TheRecoveryFinishesAKeyChangeByRenewingTheSession) {
  put_credential(record(key_json(key_), "r1", /*pending=*/true));
  run_current_thread(personal::recover_pending_sign_in_state_once(recovery_, services_));
  ASSERT_EQ(api_.refresh_calls().size(), 1u);
  EXPECT_TRUE(api_.refresh_calls()[0].proof.signature_valid);
  EXPECT_EQ(stored_credential(), record(key_json(key_), "refresh-2", /*pending=*/false));
  // Nothing is pending any more: the next pass sends nothing.
  run_current_thread(personal::recover_pending_sign_in_state_once(recovery_, services_));
  EXPECT_EQ(api_.refresh_calls().size(), 1u);
}

// Each refusal of the key store doubles the wait for the same stored credential, up to 15 minutes; a
// changed credential is tried at once.
TEST_F(PendingKeyChange, ARefusingKeyStoreSpacesTheAttemptsOut) {
  auto store = std::make_shared<personal::testing::FakeKeyStore>();
  services_.key_store = store;
  auto clock = std::make_shared<test::ManualClock>();
  services_.clock = clock;
  auto key = personal::create_device_key(*store);
  ASSERT_TRUE(key) << key.error().what();
  ASSERT_EQ(key->kind, personal::KeyKind::Platform);
  // Enrolled: no longer an enrollment key on the pending list that the pass would delete.
  fs::remove(data_root() / "pending-personal-keys" / key->material);
  store->sign_status = 0x80090022;  // the key store is locked
  put_credential(record(key_json(*key), "r1", /*pending=*/true));
  auto pass = [&] {
    run_current_thread(personal::recover_pending_sign_in_state_once(recovery_, services_));
    return store->signed_digests.size();
  };
  std::size_t attempts = pass();
  ASSERT_EQ(attempts, 1u);
  for (int gap : {15, 30, 60, 120, 240, 480, 900, 900}) {
    SCOPED_TRACE(gap);
    clock->advance(std::chrono::seconds(gap - 1));
    EXPECT_EQ(pass(), attempts);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(pass(), ++attempts);
  }
  put_credential(record(key_json(*key), "r2", /*pending=*/true));
  EXPECT_EQ(pass(), ++attempts);
  clock->advance(std::chrono::seconds(14));
  EXPECT_EQ(pass(), attempts);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(pass(), ++attempts);
  EXPECT_TRUE(api_.refresh_calls().empty());
  EXPECT_EQ(stored_credential(), record(key_json(*key), "r2", /*pending=*/true));
}

}  // namespace
}  // namespace tavrin::auth

namespace tavrin::auth {
namespace {

using SessionStatusCommand = personal::testing::MakerApiFixture;

// What the interface is told follows current-user.json and its sign-out marker first; only then the
// stored credential, which must also hold an enrolled cloud session and name this process's account.
TEST_F(SessionStatusCommand, TheAccountOnDiskDecidesBeforeTheStoredSession) {
  using personal::testing::kAccount;
  const std::string other = "other-account";
  const std::string complete = record(key_json(key_));
  const std::string without_cloud = R"({"user":{"id":")" + std::string(kAccount) + R"(","email":"","name":""},"verified_at":100})";
  // The stored record's other written form: its three members in order.
  std::string as_array;
  {
    const auto members = ordered_json::parse(complete);
    as_array = ordered_json::array({members.at("user"), members.at("verified_at"), members.at("cloud")}).dump();
  }
  struct Case {
    const char* name;
    std::optional<std::string> current;
    bool sign_out_pending;
    std::optional<std::string> stored;
    std::string answer;  // the status, or the error text
  };
  const std::vector<Case> cases = {
      {"no current user", std::nullopt, false, complete, "signedOut"},
      {"sign-out pending", kAccount, true, complete, "signedOut"},
      {"another account on disk", other, false, complete, "Restart Tavrin to open the selected account"},
      {"nothing stored", kAccount, false, std::nullopt, "signedOut"},
      {"no cloud session", kAccount, false, without_cloud, "expired"},
      {"stored for another user", kAccount, false, record(key_json(key_), "r1", false, false, other),
       "Restart Tavrin to open the selected account"},
      {"complete", kAccount, false, complete, "authenticated"},
      {"complete, as its members in order", kAccount, false, as_array, "authenticated"},
  };
  const fs::path marker = data_root() / "pending-personal-clear" / kAccount;
  const auto open_database = services_.app_database;
  int opened = 0;
  services_.app_database = [&] {
    ++opened;
    return open_database();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(accounts::write_current_user(c.current));
    if (c.sign_out_pending) {
      ASSERT_TRUE(database::storage::write_private_file(marker, std::string_view("logout")));
    } else {
      fs::remove(marker);
    }
    if (c.stored) {
      put_credential(*c.stored);
    } else {
      ASSERT_TRUE(run_current_thread(secrets().remove_secret("auth.tavrin")));
    }
    opened = 0;
    auto status = run_current_thread(get_auth_session(services_));
    EXPECT_EQ(status ? nlohmann::json::parse(serialize_auth_status(*status)).at("status").get<std::string>()
                     : status.error().what(),
              c.answer);
    // Neither a signed-out account nor one the process was not started for gets its database opened.
    if (c.current != kAccount || c.sign_out_pending) {
      EXPECT_EQ(opened, 0);
    }
    if (c.answer == "authenticated" && status && status->user) {
      EXPECT_EQ(status->session_id, app_session_id());
      EXPECT_EQ(status->user->id, kAccount);
    }
  }
}

}  // namespace
}  // namespace tavrin::auth
