// The stored ChatGPT credential: its reader takes text from the secret store, which older builds and
// other processes wrote, so every malformed shape must fail cleanly; load and save go through the
// secret store.
#include "auth/codex_auth.hpp"

#include <array>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/codex_login.hpp"
#include "database/app/secret_store.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::auth {
namespace {

TEST(ParseCodexAuth, ReadsTheObjectAndArrayFormsAndRefusesEveryOtherShape) {
  const CodexAuth full{.access_token = "a", .refresh_token = "r", .expires_at = 42, .account_id = "acc"};
  struct Case {
    const char* text;
    std::optional<CodexAuth> expected;  // none: the read fails
  };
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_at":42,"account_id":"acc"})", full},
      {R"({"account_id":"acc","expires_at":42,"refresh_token":"r","access_token":"a","extra":[1,{"x":null}]})", full},
      {R"(  {"access_token":"a"}  )", CodexAuth{.access_token = "a", .refresh_token = "", .expires_at = 0, .account_id = ""}},
      {R"({"access_token":"a","expires_at":18446744073709551615})",
       CodexAuth{.access_token = "a", .refresh_token = "", .expires_at = 18446744073709551615ull, .account_id = ""}},
      {R"(["a","r",42,"acc"])", full},
      {R"(["a"])", CodexAuth{.access_token = "a", .refresh_token = "", .expires_at = 0, .account_id = ""}},
      {R"(["a","r"])", CodexAuth{.access_token = "a", .refresh_token = "r", .expires_at = 0, .account_id = ""}},
      // Missing or mistyped members.
      {R"({})", std::nullopt},
      {R"({"refresh_token":"r"})", std::nullopt},
      {R"({"access_token":null})", std::nullopt},
      {R"({"access_token":1})", std::nullopt},
      {R"({"access_token":"a","refresh_token":false})", std::nullopt},
      {R"({"access_token":"a","expires_at":-1})", std::nullopt},
      {R"({"access_token":"a","expires_at":1.5})", std::nullopt},
      {R"({"access_token":"a","expires_at":"42"})", std::nullopt},
      {R"({"access_token":"a","account_id":["acc"]})", std::nullopt},
      // A key given twice is ambiguous: refused, not "last one wins".
      {R"({"access_token":"a","access_token":"b"})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["a","r",42,"acc","more"])", std::nullopt},
      {R"([1])", std::nullopt},
      // Not a credential at all.
      {R"("a")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"access_token":"a"} trailing)", std::nullopt},
      {R"({"access_token":"a")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_codex_auth(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << (parsed ? "read" : parsed.error().what());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
}

TEST(ParseCodexAuth, AWrongShapeNamesTheRecord) {
  EXPECT_EQ(parse_codex_auth(R"("a")").error().what(), "invalid type: expected struct CodexAuth");
  EXPECT_EQ(parse_codex_auth("[]").error().what(), "invalid length 0, expected struct CodexAuth");
  EXPECT_EQ(parse_token_response("[1]").error().what(), "invalid type: expected struct TokenResp");
}

TEST(ParseCodexAuth, ABrokenRecordIsReportedWithoutQuotingIt) {
  for (const char* text : {R"({"access_token":"sekrit)", R"({"access_token":"sekrit"x})", R"(["sekrit",)"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_codex_auth(text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().what().starts_with("invalid JSON at byte ")) << parsed.error().what();
    EXPECT_EQ(parsed.error().what().find("sekrit"), std::string::npos) << parsed.error().what();
  }
}

TEST(ParseCodexAuth, WritingAndReadingAgainKeepsEveryField) {
  const CodexAuth auth{.access_token = "a\"\\\n", .refresh_token = "é", .expires_at = 7, .account_id = ""};
  EXPECT_EQ(write_codex_auth_json(auth), R"({"access_token":"a\"\\\n","refresh_token":"é","expires_at":7,"account_id":""})");
  EXPECT_EQ(parse_codex_auth(write_codex_auth_json(auth)), auth);
}

// An in-memory store with a switch to fail every call.
class MemorySecretStore final : public database::app::SecretStore {
 public:
  Task<Result<std::optional<std::string>>> read_secret(std::string key) const override {
    if (broken) co_return fail("Could not read a stored credential");
    auto it = values.find(key);
    co_return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  Task<Status> set_secret(std::string key, std::string value) const override {
    if (broken) co_return fail("Could not store a credential");
    values[key] = value;
    co_return Status{};
  }
  Task<Status> remove_secret(std::string key) const override {
    values.erase(key);
    co_return Status{};
  }
  mutable std::map<std::string, std::string> values;
  bool broken = false;
};

// Dropped records leave no token behind in their storage: a short token lives inside the record itself.
template <typename Record>
std::string bytes_left_after_dropping(Record record) {
  alignas(Record) std::array<unsigned char, sizeof(Record)> storage{};
  auto* placed = new (storage.data()) Record(std::move(record));
  placed->~Record();
  return std::string(reinterpret_cast<const char*>(storage.data()), storage.size());
}

TEST(CodexAuthRecords, ZeroTheirTokensWhenDropped) {
  const std::string auth = bytes_left_after_dropping(
      CodexAuth{.access_token = "at-secret", .refresh_token = "rt-secret", .expires_at = 1, .account_id = "acct"});
  EXPECT_EQ(auth.find("at-secret"), std::string::npos);
  EXPECT_EQ(auth.find("rt-secret"), std::string::npos);
  const std::string answer = bytes_left_after_dropping(models::routing::TokenResp{
      .access_token = "at-secret", .refresh_token = "rt-secret", .id_token = "id-secret", .expires_in = 1});
  for (const char* token : {"at-secret", "rt-secret", "id-secret"}) EXPECT_EQ(answer.find(token), std::string::npos) << token;
}

TEST(CodexAuthStore, LoadsAndSavesThroughTheSecretStore) {
  MemorySecretStore store;
  auto absent = run_current_thread(load_codex_auth(store));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().what(), "not signed in to ChatGPT");

  const CodexAuth auth{.access_token = "a", .refresh_token = "r", .expires_at = 1, .account_id = "x"};
  ASSERT_TRUE(run_current_thread(save_codex_auth(store, auth)));
  EXPECT_EQ(store.values.at("auth.codex"), write_codex_auth_json(auth));
  EXPECT_EQ(run_current_thread(load_codex_auth(store)), auth);

  store.values["auth.codex"] = R"({"access_token":5})";
  auto unreadable = run_current_thread(load_codex_auth(store));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().what().starts_with("codex_auth parse: ")) << unreadable.error().what();

  auto unwritable = run_current_thread(save_codex_auth(store, CodexAuth{.access_token = "\xff", .refresh_token = "",
                                                                         .expires_at = 0, .account_id = ""}));
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().what().starts_with("codex_auth serialize: ")) << unwritable.error().what();

  store.broken = true;
  EXPECT_EQ(run_current_thread(load_codex_auth(store)).error().what(), "Could not read a stored credential");
  EXPECT_EQ(run_current_thread(save_codex_auth(store, auth)).error().what(), "Could not store a credential");
}

// The user signs in to another ChatGPT account while a refresh of the old one waits for its answer: the
// refresh saves first and the new sign-in is what stays, not the old account refreshed over it.
TEST(CodexAuthStore, ASignInSavedDuringARefreshStaysOverIt) {
  constexpr std::uint64_t kNow = 1'800'000'000;
  MemorySecretStore store;
  ASSERT_TRUE(run_current_thread(
      save_codex_auth(store, CodexAuth{.access_token = "old", .refresh_token = "r-old", .expires_at = 0, .account_id = "acct-old"})));
  test::FakeHttpServer server;
  AsyncEvent asked;
  auto gate = std::make_shared<test::FakeGate>();
  server.on_async("POST", "/oauth/token", [asked, gate](test::RecordedRequest) -> boost::asio::awaitable<test::FakeReply> {
    asked.set();
    co_await test::wait_at_gate(gate);
    co_return test::FakeReply{.body = nlohmann::json{{"access_token", "old-refreshed"}}.dump()};
  });
  models::routing::CodexTokenSource source;
  const MemorySecretStore* held = &store;
  source.load = [held] { return load_codex_auth(*held); };
  source.save = [held](CodexAuth auth) { return save_codex_auth(*held, std::move(auth)); };
  source.token_url = server.url("/oauth/token");
  source.client_id = "app_test";
  source.clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_seconds(kNow));
  const CodexAuth signed_in{.access_token = "new", .refresh_token = "r-new", .expires_at = kNow + 3600, .account_id = "acct-new"};

  auto race = [&]() -> Task<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    AsyncEvent refreshed;
    auto refresh = [&]() -> Task<void> {
      Task<Result<models::routing::CodexAccessToken>> resolving = models::routing::resolve_codex_token(source);
      auto token = co_await std::move(resolving);
      EXPECT_TRUE(token) << token.error().what();
      refreshed.set();
    };
    spawn(executor, refresh(), "refresh");
    Task<Status> asking = asked.wait();
    (void)co_await std::move(asking);
    AsyncEvent saved;
    auto sign_in = [&]() -> Task<void> {
      Task<Status> saving = save_codex_sign_in(store, source.refresh_lock, signed_in);
      Status stored = co_await std::move(saving);
      EXPECT_TRUE(stored) << stored.error().what();
      saved.set();
    };
    spawn(executor, sign_in(), "sign-in");
    // The sign-in's save runs until it has to wait.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    gate->open();
    Task<Status> refreshing = refreshed.wait();
    (void)co_await std::move(refreshing);
    Task<Status> saving = saved.wait();
    (void)co_await std::move(saving);
  };
  run_current_thread(race());
  EXPECT_EQ(server.requests().size(), 1u);
  auto stored = run_current_thread(load_codex_auth(store));
  ASSERT_TRUE(stored) << stored.error().what();
  EXPECT_EQ(stored->account_id, "acct-new");
  EXPECT_EQ(stored->access_token, "new");
}

// The desktop's sign-in and the routing server's token source are made from the program's services: they
// must take one lock.
TEST(CodexAuthStore, TheSignInAndTheTokenSourceOfOneServicesShareTheRefreshLock) {
  AuthServices services;
  const AuthServices copy = services;
  EXPECT_EQ(chatgpt_login_stores(copy).codex_refresh_lock, codex_token_source(services).refresh_lock);
  EXPECT_NE(codex_token_source(AuthServices{}).refresh_lock, codex_token_source(services).refresh_lock);
}

TEST(ChatgptOauth, TheTokenEndpointFollowsTheConfiguredOrigin) {
  ::unsetenv("TAVRIN_CHATGPT_AUTH_ORIGIN");
  auto settings = chatgpt_oauth_settings();
  EXPECT_TRUE(settings.token_url.starts_with("https://")) << settings.token_url;
  EXPECT_TRUE(settings.token_url.ends_with("/oauth/token")) << settings.token_url;
  EXPECT_EQ(settings.client_id.size(), 28u);
  EXPECT_TRUE(settings.client_id.ends_with("Kt4Wq9Rv2Lx7Jn3Pd8Zs6Bh1"));

  ::setenv("TAVRIN_CHATGPT_AUTH_ORIGIN", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(chatgpt_oauth_settings().token_url, "http://127.0.0.1:9/oauth/token");
  ::unsetenv("TAVRIN_CHATGPT_AUTH_ORIGIN");
}

// A configured origin that is neither https nor loopback is ignored and logged once for one set of
// services (their copies share it), and again for another set.
TEST(ChatgptOauth, AnIgnoredOriginIsLoggedOncePerServices) {
  ::setenv("TAVRIN_CHATGPT_AUTH_ORIGIN", "http://example.com", 1);
  const std::string notice = "[auth] TAVRIN_CHATGPT_AUTH_ORIGIN ignored: only https or a loopback origin may be used";
  for (int services = 0; services < 2; ++services) {
    AuthServices own;
    const AuthServices copy = own;
    testing::internal::CaptureStderr();
    EXPECT_EQ(chatgpt_oauth_settings(std::nullopt, own.ignored_origin.get()).token_url,
              "https://auth.openai.com/oauth/token");
    EXPECT_EQ(chatgpt_oauth_settings(std::nullopt, copy.ignored_origin.get()).token_url,
              "https://auth.openai.com/oauth/token");
    const std::string said = testing::internal::GetCapturedStderr();
    const std::size_t first = said.find(notice);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(notice, first + 1), std::string::npos) << said;
  }
  ::unsetenv("TAVRIN_CHATGPT_AUTH_ORIGIN");
}

}  // namespace
}  // namespace tavrin::auth
