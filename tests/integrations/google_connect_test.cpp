#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "integrations/google/auth.hpp"
#include "integrations/google_fixture.hpp"

namespace tavrin::integrations::google {
namespace {

using test_support::kNow;

constexpr std::string_view kUserinfo = R"({"email":"alice@example.com","id":"1"})";

std::string query_value(std::string_view url, std::string_view name) {
  const std::string key = "&" + std::string(name) + "=";
  auto at = url.find(key);
  if (at == std::string_view::npos) return {};
  auto start = at + key.size();
  return form_decode(url.substr(start, url.find('&', start) - start)).value_or("");
}

// A browser that comes back to the redirect with a code (or with Google's refusal) once opened.
struct ConnectFixture : test_support::GoogleFixture {
  std::vector<std::string> opened;
  std::vector<std::thread> browsers;
  std::string callback_query = "code=4%2F0code";
  bool refuse_open = false;
  std::thread::id opener_thread;

  explicit ConnectFixture(std::string token_reply = R"({"access_token":"ya29.a","refresh_token":"1//r",)"
                                                    R"("expires_in":3599,"scope":"https://www.googleapis.com/auth/gmail.modify openid email"})",
                          int token_status = 200, test::FakeReply userinfo = {.body = std::string(kUserinfo)}) {
    services.client_config_text = R"({"installed":{"client_id":"cid.apps.example","client_secret":"GOCSPX-s","auth_uri":")" +
                                  std::string("https://accounts.example/o/oauth2/auth") + R"(","token_uri":")" +
                                  google.url("/token") + R"("}})";
    google.on("POST", "/token", {.status = token_status, .body = std::move(token_reply)});
    google.on("GET", "/oauth2/v2/userinfo", std::move(userinfo));
    services.open_in_browser = [this](std::string_view url) -> Status {
      opener_thread = std::this_thread::get_id();
      if (refuse_open) return fail("Failed to open browser: no opener");
      opened.emplace_back(url);
      const std::string redirect = query_value(url, "redirect_uri");
      const std::string state = query_value(url, "state");
      const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
      browsers.emplace_back([redirect, state, port, query = callback_query] {
        auto client = HttpClient::create({.fixed_addresses = {{"localhost", port, "127.0.0.1"}}});
        (void)client->send_blocking(HttpClientRequest("GET", redirect + "/?" + query + "&state=" + form_encode(state)));
      });
      return {};
    };
  }
  ~ConnectFixture() {
    for (auto& browser : browsers) browser.join();
  }

  std::vector<nlohmann::ordered_json> events;
  Result<nlohmann::ordered_json> connect(std::string service) {
    return run_current_thread(
        connect_google(services, std::move(service), [this](const nlohmann::ordered_json& e) { events.push_back(e); }));
  }
};

TEST(GoogleConnect, SignsInExchangesTheCodeAndStoresTheToken) {
  ConnectFixture f;
  auto gmail_before = f.services.state->generations.current(GoogleService::gmail);
  auto reply = f.connect("gmail");
  ASSERT_TRUE(reply) << reply.error().what();
  EXPECT_EQ(reply->dump(), R"({"email":"alice@example.com","service":"gmail","status":"connected"})");
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].dump(),
            R"({"service":"gmail","status":"connecting","email":null,"message":"Opening Google sign-in..."})");
  EXPECT_EQ(f.events[1].dump(), R"({"service":"gmail","status":"connected","email":"alice@example.com","message":null})");

  ASSERT_EQ(f.opened.size(), 1u);
  // The opener may wait seconds for a browser; no runtime thread waits with it.
  EXPECT_NE(f.opener_thread, std::this_thread::get_id());
  const std::string& url = f.opened[0];
  const std::string redirect = query_value(url, "redirect_uri");
  EXPECT_TRUE(url.starts_with("https://accounts.example/o/oauth2/auth?client_id=cid.apps.example&redirect_uri=http%3A%2F%2Flocalhost%3A"));
  EXPECT_NE(url.find("&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.modify+openid+email"
                     "&access_type=offline&prompt=consent&code_challenge="),
            std::string::npos);
  EXPECT_NE(url.find("&code_challenge_method=S256&state="), std::string::npos);
  EXPECT_EQ(query_value(url, "state").size(), 43u);

  auto requests = f.google.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string exchange = "&" + requests[0].body;
  EXPECT_TRUE(requests[0].body.starts_with("code=4%2F0code&client_id=cid.apps.example&client_secret=GOCSPX-s&redirect_uri="));
  EXPECT_EQ(query_value(exchange, "redirect_uri"), redirect);
  EXPECT_EQ(query_value(exchange, "grant_type"), "authorization_code");
  EXPECT_EQ(pkce_challenge(query_value(exchange, "code_verifier")), query_value(url, "code_challenge"));
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer ya29.a");

  auto stored = run_current_thread(load_google_token(f.services, GoogleService::gmail)).value().value();
  EXPECT_EQ(stored, (GoogleToken{"1//r", "ya29.a", kNow + 3599, "alice@example.com", "cid.apps.example", "GOCSPX-s",
                                 "https://www.googleapis.com/auth/gmail.modify openid email"}));
  EXPECT_EQ(f.services.state->generations.current(GoogleService::gmail), gmail_before + 1);
  EXPECT_EQ(f.status_generation(), 2u);  // the store, then the connect
}

TEST(GoogleConnect, EachFailureIsOneErrorEventAndLeavesTheStoredToken) {
  const std::string scope = R"(,"scope":"https://www.googleapis.com/auth/gmail.modify")";
  struct Case {
    std::string token_reply;
    int token_status = 200;
    std::string error;
  } cases[] = {
      {R"({"error":"invalid_grant","error_description":"Bad"})", 400, "Token exchange error: invalid_grant"},
      {R"({"error":{"x":1},"access_token":"a"})", 200, "Token exchange error: unknown"},
      {R"({"message":"down"})", 500, "Token exchange failed (HTTP 500)"},
      {"<html>bad gateway</html>", 502, "The service returned an invalid response (HTTP 502)"},
      {R"({"access_token":"a","refresh_token":"r"})", 200,
       "Google did not report the granted permissions. Reconnect gmail in Settings > Integrations and select the "
       "requested permissions on Google's consent screen."},
      {R"({"access_token":"a","refresh_token":"r","scope":"openid email"})", 200,
       missing_scope_message(GoogleService::gmail)},
      {R"({"access_token":"   ","refresh_token":"r")" + scope + "}", 200, "Missing access_token"},
      {R"({"access_token":"a")" + scope + "}", 200, "Missing refresh_token (did you approve offline access?)"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":0)" + scope + "}", 200,
       "Google returned an already expired access token"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615)" + scope + "}", 200,
       "Invalid token expiry"},
      // Past the cap of every service's answer, however well formed.
      {R"({"access_token":"a","refresh_token":"r","pad":")" + std::string(kMaxServiceAnswer, 'p') + "\"" + scope + "}",
       200, std::string(kServiceAnswerTooLarge)},
  };
  for (const auto& c : cases) {
    ConnectFixture f(c.token_reply, c.token_status);
    f.store->values["auth.google.gmail"] = "previous";
    auto reply = f.connect("gmail");
    ASSERT_FALSE(reply) << c.token_reply;
    EXPECT_EQ(reply.error().what(), c.error);
    ASSERT_EQ(f.events.size(), 2u) << c.token_reply;
    EXPECT_EQ(f.events[1]["status"], "error");
    EXPECT_EQ(f.events[1]["message"], c.error);
    EXPECT_EQ(f.store->values.at("auth.google.gmail"), "previous");
  }
}

// A lifetime Google gives in another form than a whole count of seconds is the default hour; the granted
// scopes may be separated by any ASCII white space.
TEST(GoogleConnect, LifetimeAndScopeSeparatorsAsGoogleMaySendThem) {
  const struct {
    std::string lifetime;  // the `expires_in` member with its comma, or nothing
    std::string scope;
    std::uint64_t expires_at;
  } cases[] = {
      {"", "openid\\thttps://www.googleapis.com/auth/gmail.modify", kNow + 3600},
      {R"("expires_in":"3599",)", "email\\nhttps://www.googleapis.com/auth/gmail.modify\\r\\n", kNow + 3600},
      {R"("expires_in":3599.5,)", "https://www.googleapis.com/auth/gmail.modify", kNow + 3600},
      {R"("expires_in":-5,)", "https://www.googleapis.com/auth/gmail.modify", kNow + 3600},
      {R"("expires_in":120,)", "\\fhttps://www.googleapis.com/auth/gmail.modify", kNow + 120},
  };
  for (const auto& c : cases) {
    ConnectFixture f(R"({"access_token":"a","refresh_token":"r",)" + c.lifetime + R"("scope":")" + c.scope + "\"}");
    auto reply = f.connect("gmail");
    ASSERT_TRUE(reply) << c.lifetime << c.scope << ": " << reply.error().what();
    auto stored = run_current_thread(load_google_token(f.services, GoogleService::gmail)).value().value();
    EXPECT_EQ(stored.expires_at, c.expires_at) << c.lifetime;
  }
}

TEST(GoogleConnect, RefusalsBeforeAndAroundTheBrowser) {
  {
    ConnectFixture f;
    EXPECT_EQ(f.connect("Gmail").error().what(), "unknown Google service: Gmail");
    EXPECT_TRUE(f.events.empty());
    EXPECT_TRUE(f.opened.empty());
  }
  {
    ConnectFixture f;
    f.callback_query = "error=access_denied";
    EXPECT_EQ(f.connect("drive").error().what(), "Authorization was cancelled or denied. Connect again to retry.");
    EXPECT_TRUE(f.google.requests().empty());
  }
  {
    ConnectFixture f;
    f.refuse_open = true;
    EXPECT_EQ(f.connect("calendar").error().what(), "Failed to open browser: no opener");
    EXPECT_EQ(f.events.back()["message"], "Failed to open browser: no opener");
  }
  {
    ConnectFixture f;
    f.services.client_config_text = "";
    EXPECT_EQ(f.connect("gmail").error().what(), google::kNoGoogleClientConfig);
    f.services.client_config_text = "{";
    EXPECT_TRUE(std::string(f.connect("gmail").error().what()).starts_with("Invalid google.json: "));
    f.services.client_config_text = R"({"installed":{"client_id":"c","client_secret":"s","auth_uri":"a"}})";
    EXPECT_EQ(f.connect("gmail").error().what(), "missing token_uri");
  }
}

// A failure the user can mend names the setting, the browser or the wait, after the text itself.
TEST(GoogleConnect, AFailureOfTheClientTheBrowserOrTheWaitSaysWhatToDo) {
  const struct {
    std::string failure;
    std::string advice_names;  // empty: the text stands alone
  } cases[] = {
      {"Invalid google.json: the text is empty or ends too soon to be JSON.", "TAVRIN_GOOGLE_CLIENT_CONFIG"},
      {"missing client_secret", "TAVRIN_GOOGLE_CLIENT_CONFIG"},
      {"Token exchange error: invalid_client", "client_secret"},
      {"Token exchange error: invalid_grant", "Connect again"},
      {"Timed out waiting for browser sign-in", "5 minutes"},
      {"Failed to open browser: the opener exited with status 4", "BROWSER"},
      {"unknown Google service: Gmail", ""},
  };
  for (const auto& c : cases) {
    const std::string text = google_connect_failure_text(c.failure);
    EXPECT_TRUE(text.starts_with(c.failure)) << text;
    if (c.advice_names.empty()) {
      EXPECT_EQ(text, c.failure);
    } else {
      EXPECT_NE(text.find(c.advice_names, c.failure.size()), std::string::npos) << text;
    }
  }
  // A web application's client has a client_id: it is refused as the wrong kind, not as missing one.
  auto web = parse_google_client_config(R"({"web":{"client_id":"c","client_secret":"s","auth_uri":"a","token_uri":"t"}})");
  ASSERT_FALSE(web);
  EXPECT_NE(web.error().what().find("\"Desktop app\""), std::string::npos) << web.error().what();
}

// A client file the parser refuses is told by the parser's position and kind of error; the piece of the
// file it stopped at, which may be the secret, is not quoted.
TEST(GoogleConnect, ABrokenClientFileIsToldWithoutQuotingIt) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"installed":{"client_secret":"s3cr3t)", "invalid JSON at byte 37 (line 1, column 38): syntax error while "
                                                 "parsing value - invalid string: missing closing quote"},
      {"{\"installed\":{\"client_secret\":\"s3cr3t\n\"}}",
       "invalid JSON at byte 37 (line 1, column 38): syntax error while parsing value - invalid string: control "
       "character U+000A (LF) must be escaped to \\u000A or \\n"},
      {R"({"installed":{"client_secret":s3cr3t}})", "invalid JSON at byte 30 (line 1, column 31): syntax error while "
                                                  "parsing value - invalid literal"},
      {R"({"installed":{"client_secret":3e99999}})", "invalid JSON: number overflow parsing"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_google_client_config(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().what(), "Invalid google.json: " + c.error) << c.text;
  }
}

TEST(GoogleConnect, UserinfoFailures) {
  struct Case {
    test::FakeReply reply;
    std::string error;
  } cases[] = {
      {{.status = 401, .body = "{}"}, "Service request failed (HTTP 401)"},
      {{.body = R"({"email":null})"}, "Could not determine email from Google"},
      {{.body = "not json"}, "The service returned an invalid response"},
      {{.chunks = {R"({"email":"ali)"}, .cut_after_chunks = true}, "The service returned an invalid response"},
      {{.status = 401, .chunks = {R"({"error":)"}, .cut_after_chunks = true}, "Service request failed (HTTP 401)"},
      {{.body = R"({"email":"alice@example.com","pad":")" + std::string(kMaxServiceAnswer, 'p') + "\"}"},
       std::string(kServiceAnswerTooLarge)},
  };
  for (auto& c : cases) {
    ConnectFixture f(R"({"access_token":"a","refresh_token":"r","scope":"https://www.googleapis.com/auth/gmail.modify"})",
                     200, c.reply);
    EXPECT_EQ(f.connect("gmail").error().what(), c.error);
  }
}

}  // namespace
}  // namespace tavrin::integrations::google

namespace tavrin::integrations::google {
namespace {

TEST(GoogleDisconnect, DeletesOnlyThatServiceAndAnnouncesIt) {
  test_support::GoogleFixture f;
  std::vector<nlohmann::ordered_json> events;
  auto emit = [&](const nlohmann::ordered_json& e) { events.push_back(e); };
  auto disconnect = [&](std::string service) { return run_current_thread(disconnect_google(f.services, service, emit)); };

  EXPECT_EQ(disconnect("Drive").error().what(), "unknown Google service: Drive");
  EXPECT_TRUE(events.empty());

  // Never connected: still announced, no account change.
  auto gmail_before = f.services.state->generations.current(GoogleService::gmail);
  ASSERT_TRUE(disconnect("gmail"));
  EXPECT_EQ(f.services.state->generations.current(GoogleService::gmail), gmail_before);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), R"({"service":"gmail","status":"disconnected","email":null,"message":null})");
  EXPECT_EQ(f.status_generation(), 1u);

  // An unreadable Gmail record goes and counts as an account change; Calendar's stays.
  f.store->values["auth.google.gmail"] = "{";
  f.store->values["auth.google.calendar"] = "kept";
  auto calendar_before = f.services.state->generations.current(GoogleService::calendar);
  ASSERT_TRUE(disconnect("gmail"));
  EXPECT_EQ(f.services.state->generations.current(GoogleService::gmail), gmail_before + 1);
  EXPECT_EQ(f.services.state->generations.current(GoogleService::calendar), calendar_before);
  EXPECT_FALSE(f.store->values.contains("auth.google.gmail"));
  EXPECT_EQ(f.store->values.at("auth.google.calendar"), "kept");

  // A removal that fails: its text, the record kept, no event, no invalidation.
  struct RefusingStore : tavrin::test::MemorySecretStore {
    Task<Status> remove_secret(std::string /*key*/) const override { co_return fail("Could not remove a credential"); }
  };
  auto refusing = std::make_shared<RefusingStore>();
  refusing->values["auth.google.drive"] = "x";
  f.services.secrets = refusing;
  events.clear();
  auto status_before = f.status_generation();
  EXPECT_EQ(disconnect("drive").error().what(), "Could not remove a credential");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(f.status_generation(), status_before);
  EXPECT_TRUE(refusing->values.contains("auth.google.drive"));
}

}  // namespace
}  // namespace tavrin::integrations::google
