#include "models/routing/chatgpt_token.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::models::routing {
namespace {

using nlohmann::json;
using tavrin::test::FakeHttpServer;
using tavrin::test::FakeReply;

constexpr std::uint64_t kNow = 1'800'000'000;

std::string id_token(const json& claims) {
  const std::string payload = claims.dump();
  return "h." + base64url_encode(ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())) + ".s";
}

// The stored credential in memory, with the number of saves.
struct Store {
  std::mutex mutex;
  std::optional<CodexAuth> stored;
  int saves = 0;
  bool refuse_saves = false;
};

CodexTokenSource source_for(std::shared_ptr<Store> store, const FakeHttpServer& server) {
  CodexTokenSource source;
  source.load = [store]() -> Task<Result<CodexAuth>> {
    std::lock_guard lock(store->mutex);
    if (!store->stored) co_return fail("not signed in to ChatGPT");
    co_return *store->stored;
  };
  source.save = [store](CodexAuth auth) -> Task<Status> {
    std::lock_guard lock(store->mutex);
    if (store->refuse_saves) co_return fail("secret store unavailable");
    store->stored = std::move(auth);
    ++store->saves;
    co_return Status{};
  };
  source.token_url = server.url("/oauth/token");
  source.client_id = "app_test";
  source.clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_seconds(kNow));
  return source;
}

class CodexToken : public ::testing::Test {
 protected:
  void store(std::uint64_t expires_at, std::string refresh = "r1") {
    store_->stored = CodexAuth{"old", std::move(refresh), expires_at, "acct-old"};
  }
  void reply(json body, int status = 200) {
    server_.on("POST", "/oauth/token", FakeReply{.status = status, .body = body.dump()});
  }
  Result<CodexAccessToken> resolve() { return run_current_thread(resolve_codex_token(source_for(store_, server_))); }

  FakeHttpServer server_;
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

TEST_F(CodexToken, UsesATokenValidForMoreThanAMinute) {
  store(kNow + 61);
  auto token = resolve();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token, "old");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CodexToken, RefreshesAtTheMarginAndSavesBeforeUse) {
  store(kNow + 60);
  reply({{"access_token", "new"}, {"expires_in", 0}});
  auto token = resolve();
  ASSERT_TRUE(token) << token.error().what();
  EXPECT_EQ(*token, (CodexAccessToken{"new", "acct-old"}));
  EXPECT_EQ(store_->stored, (CodexAuth{"new", "r1", kNow + 3600, "acct-old"}));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].body, "grant_type=refresh_token&refresh_token=r1&client_id=app_test");
  EXPECT_EQ(server_.requests()[0].header("accept"), "application/json");
}

TEST_F(CodexToken, TakesTheAccountFromTheIdTokenClaims) {
  store(0);
  reply({{"access_token", "new"},
         {"refresh_token", "r2"},
         {"expires_in", 100},
         {"id_token", id_token({{"https://api.openai.com/auth", {{"chatgpt_account_id", "acct-new"}}}})}});
  auto token = resolve();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, (CodexAccessToken{"new", "acct-new"}));
  EXPECT_EQ(store_->stored, (CodexAuth{"new", "r2", kNow + 100, "acct-new"}));

  EXPECT_EQ(account_id_from_id_token(id_token({{"chatgpt_account_id", "top"}})), "top");
  EXPECT_FALSE(account_id_from_id_token(id_token({{"chatgpt_account_id", 5}})));
  EXPECT_FALSE(account_id_from_id_token("a.e30=.c"));  // padded payload
  EXPECT_FALSE(account_id_from_id_token("nodots"));
  // A claim set repeating a name (which no JSON value can hold, so written out) keeps the last value.
  const auto raw_token = [](std::string payload) {
    return "h." + base64url_encode(ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())) + ".s";
  };
  EXPECT_EQ(account_id_from_id_token(raw_token(R"({"chatgpt_account_id":"first","chatgpt_account_id":"last"})")), "last");
  EXPECT_EQ(account_id_from_id_token(raw_token(
                R"({"sub":"u","sub":"v","https://api.openai.com/auth":{"chatgpt_account_id":"acct-1"}})")),
            "acct-1");
}

TEST_F(CodexToken, FailuresKeepTheStoredCredential) {
  store(0, "");
  EXPECT_EQ(resolve().error().what(), "ChatGPT sign-in expired — reconnect in Settings");
  EXPECT_TRUE(server_.requests().empty());
  // A record holding the access token alone reads as expired and beyond refreshing.
  store_->stored = parse_codex_auth(R"({"access_token":"a"})").value();
  EXPECT_EQ(resolve().error().what(), "ChatGPT sign-in expired — reconnect in Settings");
  EXPECT_TRUE(server_.requests().empty());
  store_->stored.reset();
  EXPECT_EQ(resolve().error().what(), "not signed in to ChatGPT");

  store(0);
  reply({{"error", "invalid_grant"}}, 400);
  EXPECT_EQ(resolve().error().what(), "ChatGPT token refresh failed (HTTP 400) — reconnect in Settings");
  reply({{"token", "x"}});
  EXPECT_TRUE(resolve().error().what().starts_with("refresh parse: ")) << resolve().error().what();
  reply({{"access_token", "new"}});
  store_->refuse_saves = true;
  EXPECT_EQ(resolve().error().what(), "secret store unavailable");
  EXPECT_EQ(store_->stored->access_token, "old");

  // Nothing listens at the endpoint.
  auto source = source_for(store_, server_);
  source.token_url = "http://127.0.0.1:1/oauth/token";
  auto unsent = run_current_thread(resolve_codex_token(source));
  ASSERT_FALSE(unsent);
  EXPECT_TRUE(unsent.error().what().starts_with("token refresh: ")) << unsent.error().what();
  EXPECT_EQ(*store_->stored, (CodexAuth{"old", "r1", 0, "acct-old"}));
}

TEST(TokenResponse, ReadsTheEndpointAnswerStrictly) {
  struct Case {
    const char* text;
    std::optional<TokenResp> expected;  // none: the read fails
  };
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_in":5,"scope":"x"})", TokenResp{"a", "r", "i", 5}},
      {R"( {"expires_in":0,"access_token":"a"} )", TokenResp{"a", "", "", 0}},
      {R"({"refresh_token":"r"})", std::nullopt},
      {R"({"access_token":"a","access_token":"b"})", std::nullopt},
      {R"({"access_token":"a","expires_in":-1})", std::nullopt},
      {R"({"access_token":"a","expires_in":1.0})", std::nullopt},
      {R"({"access_token":"a","expires_in":1e3})", std::nullopt},
      {R"({"access_token":"a","expires_in":18446744073709551616})", std::nullopt},
      {R"({"access_token":"a","id_token":null})", std::nullopt},
      {R"({"access_token":"a"} x)", std::nullopt},
      {R"(["a"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_token_response(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << (parsed ? "read" : parsed.error().what());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
  EXPECT_EQ(parse_token_response(R"({"id_token":"x"})").error().what(), "missing field `access_token`");
}

TEST(TokenResponse, BuildsTheRefreshedCredential) {
  const std::string claims = id_token({{"https://api.openai.com/auth", {{"chatgpt_account_id", "acct"}}}});
  EXPECT_EQ(codex_auth_from_refresh(TokenResp{"a", "", claims, 0}, "old-r", kNow),
            (CodexAuth{"a", "old-r", kNow + 3600, "acct"}));
  EXPECT_EQ(codex_auth_from_refresh(TokenResp{"a", "new-r", "garbage", 10}, "old-r", kNow),
            (CodexAuth{"a", "new-r", kNow + 10, ""}));
  // A lifetime past the end of the clock stays valid instead of wrapping round to expired.
  EXPECT_EQ(codex_auth_from_refresh(TokenResp{"a", "", "", UINT64_MAX}, "r", kNow).expires_at, UINT64_MAX);
}

TEST_F(CodexToken, ConcurrentCallersShareOneRefresh) {
  store(0);
  server_.on("POST", "/oauth/token",
             FakeReply{.body = json{{"access_token", "new"}}.dump(), .delay = std::chrono::milliseconds(100)});
  auto both = [this]() -> Task<std::pair<Result<CodexAccessToken>, Result<CodexAccessToken>>> {
    auto source = source_for(store_, server_);
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<Result<CodexAccessToken>> second;
    AsyncEvent done;
    auto run_second = [&]() -> Task<void> {
      second = co_await resolve_codex_token(source);
      done.set();
    };
    spawn(executor, run_second(), "second");
    auto first = co_await resolve_codex_token(source);
    (void)co_await done.wait();
    co_return std::pair{std::move(first), std::move(*second)};
  };
  auto [first, second] = run_current_thread(both());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->access_token, "new");
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(store_->saves, 1);
}

TEST_F(CodexToken, ARefreshOnceSentIsSavedEvenWhenItsCallerStopsWaiting) {
  // The endpoint may spend the stored refresh token as it answers: a caller that goes away (a stopped
  // turn, a time-out around the call) must not leave the successor unsaved.
  store(0);
  AsyncEvent arrived;
  auto gate = std::make_shared<test::FakeGate>();
  server_.on_async("POST", "/oauth/token", [arrived, gate](test::RecordedRequest) -> boost::asio::awaitable<FakeReply> {
    arrived.set();
    co_await test::wait_at_gate(gate);
    co_return FakeReply{.body = json{{"access_token", "new"}, {"refresh_token", "r2"}}.dump()};
  });
  auto abandon = [this, &arrived, gate]() -> Task<void> {
    auto source = source_for(store_, server_);
    using namespace boost::asio::experimental::awaitable_operators;
    Task<Result<CodexAccessToken>> resolving = resolve_codex_token(source);
    Task<Status> arriving = arrived.wait();
    auto raced = co_await (std::move(resolving) || std::move(arriving));
    EXPECT_EQ(raced.index(), 1u);
    gate->open();
    // The refresh keeps its lock until it has saved what it got.
    AsyncMutex::Lock after = co_await source.refresh_lock->lock();
  };
  run_current_thread(abandon());
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(store_->stored, (CodexAuth{"new", "r2", kNow + 3600, "acct-old"}));
}

}  // namespace
}  // namespace tavrin::models::routing
