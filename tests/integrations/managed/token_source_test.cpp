#include "integrations/managed/token_source.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "fakes/fake_http_server.hpp"
#include "integrations/managed/provider_client.hpp"
#include "integrations/managed/provider_session.hpp"
#include "mcp/client/http_transport.hpp"

namespace tavrin::integrations::managed {
namespace {

using nlohmann::json;
using test::FakeHttpServer;
using test::FakeReply;

class StillClock final : public Clock {
 public:
  SystemTime system_now() const override { return SystemTime(std::chrono::seconds(1'767'225'600)); }
  MonotonicTime monotonic_now() const override { return MonotonicTime(); }
};
constexpr std::uint64_t kNow = 1'767'225'600;

FakeReply token_answer(std::string body, int status = 200) {
  return FakeReply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

struct TokenWorld {
  FakeHttpServer server{{.tls = true}};
  int persisted = 0;

  std::shared_ptr<OAuthTokenSource> source(std::optional<std::uint64_t> expires_in, std::optional<std::string> secret = {},
                                           json auth_methods = nullptr) {
    auto http = build_integration_http_client(IntegrationHttpTrust{server.certificate_pem(), false}, {}, std::nullopt);
    EXPECT_TRUE(http) << http.error().what();
    TokenResponse response{.access_token = "a1", .token_type = "bearer", .expires_in = expires_in, .refresh_token = "r1"};
    OAuthCredential credential{
        .credentials = {.client_id = "cid", .token_response = response, .granted_scopes = {}, .token_received_at = kNow},
        .client_secret = std::move(secret)};
    return std::make_shared<OAuthTokenSource>(
        credential, TokenEndpoint{server.url("/token"), std::move(auth_methods), "https://mcp.example/mcp", std::nullopt},
        std::move(*http), std::make_shared<StillClock>(), std::vector<std::string>{"read"},
        [this](Credential) -> Task<Status> {
          ++persisted;
          co_return Status{};
        });
  }
  std::vector<test::RecordedRequest> posts(std::string_view path) const {
    std::vector<test::RecordedRequest> out;
    for (auto& request : server.requests()) {
      if (request.path == path) out.push_back(request);
    }
    return out;
  }
};

TEST(OAuthTokenSource, RenewsAheadOfExpiryOnceAndKeepsTheRefreshToken) {
  TokenWorld world;
  world.server.on("POST", "/token", token_answer(R"({"access_token":"a2","token_type":"Bearer","expires_in":3600})"));
  auto source = world.source(20);
  const auto tokens = run_current_thread([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto token = co_await source->token();
      out.push_back(token ? *token : token.error().what());
    }
    co_return out;
  }());
  EXPECT_EQ(tokens, (std::vector<std::string>{"a2", "a2"}));
  const auto refreshes = world.posts("/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body,
            "grant_type=refresh_token&refresh_token=r1&scope=read&client_id=cid&resource=https%3A%2F%2Fmcp.example%2Fmcp");
  EXPECT_EQ(refreshes[0].header("accept"), "application/json");
  EXPECT_EQ(world.persisted, 1);
  const OAuthCredentials grant = source->current().credentials;
  EXPECT_EQ(grant.token_response->refresh_token, "r1");
  EXPECT_EQ(grant.granted_scopes, std::vector<std::string>{"read"});
  EXPECT_EQ(grant.token_received_at, kNow);
}

TEST(OAuthTokenSource, ClientAuthenticationAndRefusedRefresh) {
  struct Case {
    std::optional<std::string> secret;
    json methods;
    FakeReply answer;
    std::string outcome;
    std::string body_tail;  // after the scope pair
    std::optional<std::string> authorization;
  };
  const std::string basic = "Basic " + base64_encode(byte_view("cid:s%2Fx"));
  const Case cases[] = {
      {"s/x", nullptr, token_answer(R"({"access_token":"a2","token_type":"bearer"})"), "a2",
       "&resource=https%3A%2F%2Fmcp.example%2Fmcp", basic},
      {"s/x", json::array({"client_secret_post"}), token_answer(R"({"access_token":"a2","token_type":"bearer"})"), "a2",
       "&client_id=cid&client_secret=s%2Fx&resource=https%3A%2F%2Fmcp.example%2Fmcp", std::nullopt},
      {"s/x", json::array({"client_secret_post", "client_secret_basic"}),
       token_answer(R"({"access_token":"a2","token_type":"bearer"})"), "a2", "&resource=https%3A%2F%2Fmcp.example%2Fmcp",
       basic},
      {std::nullopt, nullptr, token_answer(R"({"error":"invalid_grant"})", 400),
       "authorization_required: Token refresh not possible, re-authorization required.",
       "&client_id=cid&resource=https%3A%2F%2Fmcp.example%2Fmcp", std::nullopt},
      {std::nullopt, nullptr, token_answer(R"({"ok":false,"error":"token_revoked"})"),
       "authorization_required: Token refresh not possible, re-authorization required.",
       "&client_id=cid&resource=https%3A%2F%2Fmcp.example%2Fmcp", std::nullopt},
      {std::nullopt, nullptr, token_answer(R"({"ok":false,"error":"ratelimited"})"),
       "ratelimited: Server returned error response: ratelimited: ratelimited",
       "&client_id=cid&resource=https%3A%2F%2Fmcp.example%2Fmcp", std::nullopt},
  };
  for (const Case& c : cases) {
    TokenWorld world;
    world.server.on("POST", "/token", c.answer);
    auto source = world.source(0, c.secret, c.methods);
    const std::string outcome = run_current_thread([&]() -> Task<std::string> {
      auto token = co_await source->token();
      co_return token ? *token : token.error().code() + ": " + token.error().what();
    }());
    EXPECT_EQ(outcome, c.outcome) << c.answer.body;
    const auto refreshes = world.posts("/token");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].body, "grant_type=refresh_token&refresh_token=r1&scope=read" + c.body_tail);
    EXPECT_EQ(refreshes[0].header("authorization"), c.authorization);
    EXPECT_EQ(world.persisted, outcome == "a2" ? 1 : 0);
  }
}

// An answer of exactly 1 MiB is read; one byte more is refused before it is kept.
TEST(OAuthTokenSource, TokenAnswersAreCappedAtOneMebibyte) {
  const std::string token = R"({"access_token":"a2","token_type":"bearer"})";
  for (const std::size_t size : {std::size_t{1'048'576}, std::size_t{1'048'577}}) {
    TokenWorld world;
    world.server.on("POST", "/token", token_answer(token + std::string(size - token.size(), ' ')));
    auto source = world.source(0);
    auto answer = run_current_thread(source->token());
    EXPECT_EQ(answer ? *answer : answer.error().what(), size == 1'048'576 ? "a2" : "OAuth response is too large") << size;
  }
}

// The MCP endpoint rejects the token once: one refresh, and the request sent twice.
TEST(OAuthTokenSource, OneRejectedTokenIsRenewedAndTheRequestSentAgain) {
  TokenWorld world;
  world.server.on("POST", "/token", token_answer(R"({"access_token":"a2","token_type":"bearer"})"));
  world.server.on("POST", "/mcp", FakeReply{.status = 401});
  world.server.on("POST", "/mcp", token_answer(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"));
  auto source = world.source(std::nullopt);
  auto http = build_integration_http_client(IntegrationHttpTrust{world.server.certificate_pem(), false}, {}, std::nullopt);
  ASSERT_TRUE(http);
  const bool sent = run_current_thread([&]() -> Task<bool> {
    mcp::client::ProbeHttpClient poster(mcp::McpHttpClient{std::move(*http), world.server.url("/mcp"), {}},
                                        CancellationSignal{}, std::make_shared<mcp::client::HttpProbeNote>());
    const Executor executor = co_await boost::asio::this_coro::executor;
    mcp::client::HttpTransportSettings settings{.endpoint = world.server.url("/mcp"), .bearer = source};
    mcp::client::StreamableHttpTransport transport(std::move(poster), std::move(settings), executor);
    json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
    Status done = co_await transport.send(std::move(message));
    co_return done.has_value();
  }());
  EXPECT_TRUE(sent);
  const auto sends = world.posts("/mcp");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].header("authorization"), "Bearer a1");
  EXPECT_EQ(sends[1].header("authorization"), "Bearer a2");
  EXPECT_EQ(world.posts("/token").size(), 1u);
}

// Two sessions of one saved connection: each token question reads the connection's grant, so a grant
// renewed by one session is renewed by the other with the rotated refresh token, and a connection that
// is gone or was connected again under another client gives no token.
TEST(OAuthTokenSource, SessionsOfOneConnectionReadItsCurrentGrant) {
  TokenWorld world;
  world.server.on("POST", "/token",
                  token_answer(R"({"access_token":"a2","token_type":"bearer","expires_in":10,"refresh_token":"r2"})"));
  world.server.on("POST", "/token", token_answer(R"({"access_token":"a3","token_type":"bearer"})"));
  std::optional<Credential> stored;
  bool gone = false;
  const SavedGrant saved{.load = [&]() -> Result<std::optional<OAuthCredential>> {
                           if (gone) return fail("Connection was disconnected");
                           if (const auto* oauth = std::get_if<OAuthCredential>(&*stored)) {
                             return std::optional<OAuthCredential>(*oauth);
                           }
                           return std::optional<OAuthCredential>();
                         },
                         .refresh_lock = std::make_shared<AsyncMutex>()};
  auto session = [&] {
    auto http = build_integration_http_client(IntegrationHttpTrust{world.server.certificate_pem(), false}, {}, std::nullopt);
    EXPECT_TRUE(http);
    TokenResponse response{.access_token = "a1", .token_type = "bearer", .expires_in = 10, .refresh_token = "r1"};
    OAuthCredential credential{.credentials = {.client_id = "cid", .token_response = response, .token_received_at = kNow},
                               .client_secret = "s"};
    stored = credential;
    return std::make_shared<OAuthTokenSource>(
        credential, TokenEndpoint{world.server.url("/token"), nullptr, "https://mcp.example/mcp", std::nullopt},
        std::move(*http), std::make_shared<StillClock>(), std::vector<std::string>{}, [&](Credential renewed) -> Task<Status> {
          stored = std::move(renewed);
          co_return Status{};
        },
        saved);
  };
  auto first = session();
  auto second = session();
  auto ask = [](OAuthTokenSource& source) {
    return run_current_thread([&]() -> Task<std::string> {
      auto token = co_await source.token();
      co_return token ? *token : token.error().code() + ": " + token.error().what();
    }());
  };
  EXPECT_EQ(ask(*first), "a2");
  EXPECT_EQ(ask(*second), "a3");
  const auto refreshes = world.posts("/token");
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_NE(refreshes[0].body.find("refresh_token=r1"), std::string::npos);
  EXPECT_NE(refreshes[1].body.find("refresh_token=r2"), std::string::npos);
  EXPECT_EQ(std::get<OAuthCredential>(*stored).client_secret, "s");
  EXPECT_EQ(std::get<OAuthCredential>(*stored).credentials.token_response->refresh_token, "r2");
  // A sign-in attempt's session answers from its own grant until it is committed, then from the connection's.
  auto http = build_integration_http_client(IntegrationHttpTrust{world.server.certificate_pem(), false}, {}, std::nullopt);
  ASSERT_TRUE(http);
  TokenResponse own{.access_token = "own", .token_type = "bearer", .refresh_token = "r"};
  OAuthTokenSource attempt(OAuthCredential{.credentials = {.client_id = "cid", .token_response = own}, .client_secret = "s"},
                           TokenEndpoint{world.server.url("/token"), nullptr, "https://mcp.example/mcp", std::nullopt},
                           std::move(*http), std::make_shared<StillClock>(), {},
                           [](Credential) -> Task<Status> { co_return Status{}; });
  EXPECT_EQ(ask(attempt), "own");
  attempt.read_through(saved);
  EXPECT_EQ(ask(attempt), "a3");
  // Connected again under another client: this session's client no longer owns the grant.
  auto other = std::get<OAuthCredential>(*stored);
  other.credentials.client_id = "other";
  other.credentials.token_response->expires_in = 0;
  stored = other;
  EXPECT_EQ(ask(*first), "authorization_required: Integration authorization is required.");
  stored = ApiKeyCredential{"k"};
  EXPECT_EQ(ask(*first), "authorization_required: Integration authorization is required.");
  gone = true;
  EXPECT_EQ(ask(*first), ": Integration credentials are no longer available");
  EXPECT_EQ(world.posts("/token").size(), 2u);
}

// A grant that names no client has no client to renew it.
TEST(OAuthTokenSource, AGrantWithoutAClientIsNotRenewed) {
  TokenWorld world;
  auto http = build_integration_http_client(IntegrationHttpTrust{world.server.certificate_pem(), false}, {}, std::nullopt);
  ASSERT_TRUE(http);
  TokenResponse response{.access_token = "a1", .token_type = "bearer", .expires_in = 0, .refresh_token = "r1"};
  OAuthTokenSource source(OAuthCredential{.credentials = {.client_id = "", .token_response = response, .token_received_at = kNow},
                                         .client_secret = std::nullopt},
                          TokenEndpoint{world.server.url("/token"), nullptr, "https://mcp.example/mcp", std::nullopt},
                          std::move(*http), std::make_shared<StillClock>(), {},
                          [](Credential) -> Task<Status> { co_return Status{}; });
  auto token = run_current_thread(source.token());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().what(), std::string("OAuth client not configured"));
  EXPECT_TRUE(world.posts("/token").empty());
}

// A saved grant meets the authorization server found again at connect.
TEST(IssuerBinding, AGrantOfAnotherIssuerKeepsOnlyWhatTravels) {
  TokenResponse token{.access_token = "a", .token_type = "bearer", .expires_in = 60, .refresh_token = "r"};
  auto grant = [&](std::string client_id, std::optional<std::string> issuer) {
    return OAuthCredential{.credentials = {.client_id = std::move(client_id), .token_response = token,
                                           .granted_scopes = {"read"}, .token_received_at = kNow,
                                           .issuer = std::move(issuer)},
                           .client_secret = "s"};
  };
  const std::string document = "https://web.example/oauth/rerod/client.json";
  // Still fitting: no issuer on either side, or the same one.
  EXPECT_FALSE(bind_to_issuer(grant("cid", std::nullopt), "https://b.example"));
  EXPECT_FALSE(bind_to_issuer(grant("cid", "https://a.example"), std::nullopt));
  EXPECT_FALSE(bind_to_issuer(grant("cid", "https://a.example"), "https://a.example"));
  // A registered client keeps its id, scopes and issuer, and loses its token.
  auto registered = bind_to_issuer(grant("cid", "https://a.example"), "https://a.example/");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->credentials, (OAuthCredentials{.client_id = "cid", .token_response = std::nullopt,
                                                       .granted_scopes = {"read"}, .token_received_at = std::nullopt,
                                                       .issuer = "https://a.example"}));
  EXPECT_EQ(registered->client_secret, "s");
  // A client-ID metadata document keeps nothing but itself; an https id without a path is no document.
  auto portable = bind_to_issuer(grant(document, "https://a.example"), "https://b.example");
  ASSERT_TRUE(portable);
  EXPECT_EQ(portable->credentials, OAuthCredentials{.client_id = document});
  auto bare = bind_to_issuer(grant("https://web.example/", "https://a.example"), "https://b.example");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->credentials.granted_scopes, std::vector<std::string>{"read"});
}

}  // namespace
}  // namespace tavrin::integrations::managed
