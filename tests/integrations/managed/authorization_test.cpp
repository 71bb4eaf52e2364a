#include "integrations/managed/authorization.hpp"


#include <algorithm>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/loopback_port.hpp"
#include "support/eventually.hpp"

namespace tavrin::integrations::managed {
namespace {

using nlohmann::json;
using test::FakeHttpServer;
using test::FakeReply;

class FlowClock final : public Clock {
 public:
  SystemTime system_now() const override { return SystemTime(std::chrono::seconds(1'767'225'600)); }
  MonotonicTime monotonic_now() const override { return MonotonicTime(); }
};

FakeReply metadata_answer(json body, int status = 200) {
  return FakeReply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// A provider whose protected-resource metadata names its own authorization server. In the documents' texts
// "@" stands for the provider's origin.
struct FakeAuthorizationServer {
  struct Documents {
    bool resource = true;  // protected-resource metadata, at the well-known place for /mcp
    bool server = true;    // authorization-server metadata at the origin
    bool challenge = false;  // the endpoint answers 401 naming the resource document at /meta/mcp instead
    nlohmann::json resource_name = "@/mcp";  // null: the document names no resource
    std::string issuer = "@";
  };
  FakeHttpServer server{{.tls = true}};
  explicit FakeAuthorizationServer(bool publish_resource = true, bool publish_server = true)
      : FakeAuthorizationServer(Documents{.resource = publish_resource, .server = publish_server}) {}
  explicit FakeAuthorizationServer(const Documents& documents) {
    auto at = [this](std::string text) {
      if (auto mark = text.find('@'); mark != std::string::npos) text.replace(mark, 1, server.url(""));
      return text;
    };
    json resource_document = {{"authorization_servers", {server.url("")}}};
    if (documents.resource_name.is_string()) {
      resource_document["resource"] = at(documents.resource_name.get<std::string>());
    } else if (!documents.resource_name.is_null()) {
      resource_document["resource"] = documents.resource_name;
    }
    const FakeReply resource = metadata_answer(resource_document);
    if (documents.challenge) {
      server.on("GET", "/mcp/",
                FakeReply{.status = 401,
                          .headers = {{"WWW-Authenticate", "Bearer error=\"invalid_token\", resource_metadata=\"" +
                                                               server.url("/meta/mcp") + "\""}}});
      server.on("GET", "/meta/mcp", resource);
    } else if (documents.resource) {
      server.on("GET", "/.well-known/oauth-protected-resource/mcp", resource);
    }
    if (!documents.server) return;
    server.on("GET", "/.well-known/oauth-authorization-server",
              metadata_answer({{"issuer", at(documents.issuer)},
                           {"authorization_endpoint", server.url("/authorize")},
                           {"token_endpoint", server.url("/token")},
                           {"registration_endpoint", server.url("/register")},
                           {"scopes_supported", {"read", "offline_access"}},
                           {"code_challenge_methods_supported", {"S256"}}}));
    server.on("POST", "/register", [](const test::RecordedRequest& request) {
      const json asked = json::parse(request.body);
      return metadata_answer({{"client_id", "c1"}, {"client_secret", ""}, {"redirect_uris", asked["redirect_uris"]}}, 201);
    });
  }
  HttpClient http() const {
    auto client = build_integration_http_client(IntegrationHttpTrust{server.certificate_pem(), false}, {}, std::nullopt);
    EXPECT_TRUE(client) << client.error().what();
    return std::move(*client);
  }
};

TEST(AuthorizationDiscovery, FindsTheServerThroughResourceMetadataTheOriginOrNothing) {
  using Documents = FakeAuthorizationServer::Documents;
  struct Case {
    Documents documents;
    DiscoveryWay way;
    std::string check;
    std::vector<std::string> first_requests;  // in order
  };
  const std::string probe = "/mcp/";
  const std::string well_known = "/.well-known/oauth-protected-resource/mcp";
  const std::string server = "/.well-known/oauth-authorization-server";
  const Case cases[] = {
      // The endpoint's challenge names the document first; the well-known places are not asked.
      {Documents{.challenge = true}, DiscoveryWay::protected_resource, "", {probe, "/meta/mcp", server}},
      {Documents{}, DiscoveryWay::protected_resource, "", {probe, well_known, server}},
      {Documents{.resource = false}, DiscoveryWay::endpoint_origin, "",
       {probe, well_known, "/mcp/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource", server}},
      {Documents{.resource = false, .server = false}, DiscoveryWay::derived_endpoints,
       "This provider did not publish OAuth discovery metadata. Check its availability and administrator settings, "
       "then try again.",
       {probe}},
  };
  for (const Case& c : cases) {
    FakeAuthorizationServer provider(c.documents);
    auto found = run_current_thread(discover_authorization_metadata(provider.http(), provider.server.url("/mcp/")));
    ASSERT_TRUE(found) << found.error().what();
    EXPECT_EQ(found->way, c.way);
    EXPECT_EQ(found->metadata.token_endpoint, provider.server.url("/token"));
    const auto requests = provider.server.requests();
    std::vector<std::string> targets;
    for (const auto& request : requests) targets.push_back(request.target);
    ASSERT_GE(targets.size(), c.first_requests.size());
    EXPECT_EQ(std::vector<std::string>(targets.begin(), targets.begin() + c.first_requests.size()), c.first_requests);
    // Only the first pass asks the endpoint for its challenge.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), probe), 1);
    if (!c.documents.resource) {
      // The second pass asked for the path-specific document without the endpoint's trailing slash.
      EXPECT_GE(std::count(targets.begin(), targets.end(), well_known), 2) << c.check;
    }
    Status checked = check_discovered_endpoints(found->metadata, found->way);
    EXPECT_EQ(checked ? std::string() : checked.error().what(), c.check);
    for (const auto& request : requests) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.header("mcp-protocol-version"), "2024-11-05") << request.path;
    }
  }
}

TEST(AuthorizationDiscovery, ChallengeParametersAreReadAsTheHeaderWritesThem) {
  struct Case {
    std::string header;
    std::optional<std::string> named;
  };
  const Case cases[] = {
      {R"(Bearer resource_metadata="https://a.example/m")", "https://a.example/m"},
      {R"(bearer Realm="x, resource_metadata=no", RESOURCE_METADATA=https://a.example/m)", "https://a.example/m"},
      {R"(Basic realm="x", Bearer error="invalid_token", resource_metadata="https://a.example/\"q")",
       "https://a.example/\"q"},
      {R"(Basic resource_metadata="https://a.example/m")", std::nullopt},
      {R"(Negotiate abc==, Bearer resource_metadata="https://a.example/m")", "https://a.example/m"},
      {R"(Bearer error="invalid_token")", std::nullopt},
      {R"(Bearer resource_metadata="https://a.example/m)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(challenge_resource_metadata(c.header), c.named) << c.header;
}

// A document fetched for one name that speaks of another is not used.
TEST(AuthorizationDiscovery, AResourceOrIssuerOtherThanAskedForFailsDiscovery) {
  using Documents = FakeAuthorizationServer::Documents;
  const std::string identity =
      "The provider's authorization identity could not be verified. Reconnect or contact the provider if the "
      "problem persists.";
  struct Case {
    Documents documents;
    std::string error;  // empty: found
  };
  const Case cases[] = {
      {Documents{.resource_name = "https://other.example/mcp"}, identity},
      {Documents{.resource_name = "@/other"}, identity},
      {Documents{.resource_name = "@/mc"}, identity},
      {Documents{.challenge = true, .resource_name = "@/mcp/admin"}, identity},
      {Documents{.resource_name = "@"}, ""},
      {Documents{.resource_name = "@/mcp/"}, ""},
      // A document that names no resource, or names it in no text, cannot be tied to the endpoint.
      {Documents{.resource_name = nullptr}, "Integration authorization failed. Try connecting again."},
      {Documents{.challenge = true, .resource_name = nullptr}, "Integration authorization failed. Try connecting again."},
      {Documents{.resource_name = 7}, "Integration authorization failed. Try connecting again."},
      {Documents{.issuer = "@/tenant"}, identity},
      {Documents{.issuer = "https://other.example"}, identity},
      {Documents{.issuer = "@/"}, ""},
      {Documents{.resource = false, .issuer = "https://other.example"}, identity},
      {Documents{.resource = false, .issuer = "@/"}, ""},
  };
  for (const Case& c : cases) {
    FakeAuthorizationServer provider(c.documents);
    SCOPED_TRACE(c.documents.resource_name.dump() + " " + c.documents.issuer);
    auto found = run_current_thread(discover_authorization_metadata(provider.http(), provider.server.url("/mcp/")));
    EXPECT_EQ(found ? std::string() : std::string(found.error().what()), c.error);
  }
}

TEST(AuthorizationDiscovery, ServerMetadataReportingOkFalseIsNotFound) {
  FakeAuthorizationServer provider(false, false);
  provider.server.on("GET", "/.well-known/oauth-authorization-server",
                     metadata_answer({{"ok", false},
                                      {"error", "invalid_auth"},
                                      {"authorization_endpoint", provider.server.url("/authorize")},
                                      {"token_endpoint", provider.server.url("/token")}}));
  auto found = run_current_thread(discover_authorization_metadata(provider.http(), provider.server.url("/mcp")));
  ASSERT_TRUE(found) << found.error().what();
  EXPECT_EQ(found->way, DiscoveryWay::derived_endpoints);
}

TEST(IntegrationOAuth, CallbackOutcomesWriteTheirPageAndText) {
  struct Case {
    std::string query_tail;  // after state
    FakeReply token;
    bool ok;
    std::string page;
    std::string outcome;
  };
  const Case cases[] = {
      {"&code=k", metadata_answer({{"access_token", "a1"}, {"token_type", "Bearer"}, {"expires_in", 3600}}), true,
       "Authorization received. Return to Tavrin to finish connecting.", "a1"},
      {"&error=access_denied", metadata_answer(json::object()), false, "Authorization was cancelled or denied. Return to Tavrin.",
       "Authorization was cancelled or denied."},
      // A bare name is the name with an empty value: denied, and an issuer that differs.
      {"&error", metadata_answer(json::object()), false, "Authorization was cancelled or denied. Return to Tavrin.",
       "Authorization was cancelled or denied."},
      {"&code=k&iss", metadata_answer({{"access_token", "a1"}, {"token_type", "Bearer"}}), false,
       "Authorization failed. Return to Tavrin and connect again.",
       "The provider's authorization identity could not be verified. Reconnect or contact the provider if the problem "
       "persists."},
      {"&code=k&iss=https%3A%2F%2Fother.example", metadata_answer(json::object()), false,
       "Authorization failed. Return to Tavrin and connect again.",
       "The provider's authorization identity could not be verified. Reconnect or contact the provider if the problem "
       "persists."},
      {"&code=k", metadata_answer({{"error", "invalid_grant"}}, 400), false,
       "Authorization failed. Return to Tavrin and connect again.",
       "The provider could not exchange the authorization code. Connect again and complete sign-in in the new browser "
       "window."},
  };
  for (const Case& c : cases) {
    FakeAuthorizationServer provider;
    provider.server.on("POST", "/token", c.token);
    auto attempt = std::make_shared<ConnectionAttempt>("a", std::string(32, '0'), "linear", std::nullopt, std::nullopt,
                                                       AuthMethod::OAuth, AccessMode::Read);
    std::string page;
    std::string url;
    std::uint16_t callback_port = 0;
    std::thread browser([&] {
      if (!test::eventually([&] { return attempt->snapshot().authorization_url.has_value(); })) {
        ADD_FAILURE() << "no authorization URL came";
        return;
      }
      url = *attempt->snapshot().authorization_url;
      auto pairs = form_decode_fields(url.substr(url.find('?') + 1)).value();
      const std::string redirect = pairs[5].second;  // http://127.0.0.1:<port>/oauth/callback
      const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(17)));
      callback_port = port;
      page = test::loopback_exchange(port, "GET /oauth/callback?state=" + pairs[2].second + c.query_tail +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    });
    OAuthFlowOptions options{.trust = {provider.server.certificate_pem(), false},
                             .timings = {},
                             .clock = std::make_shared<FlowClock>(),
                             .callback = {}};
    auto done = run_current_thread(run_integration_oauth(DynamicRegistration{.use_localhost = false},
                                                         provider.server.url("/mcp"), {"read"}, attempt, options));
    browser.join();
    EXPECT_EQ(page, callback_reply_page(c.ok, c.page)) << c.query_tail;
    // The run took its listener with it, whatever its outcome.
    const int late = test::connect_loopback(callback_port);
    EXPECT_EQ(late, -1) << c.query_tail;
    if (late >= 0) ::close(late);
    EXPECT_EQ(done ? done->credential.credentials.token_response->access_token : done.error().what(), c.outcome);
    EXPECT_TRUE(url.ends_with("&scope=read+offline_access&resource=" + form_encode(provider.server.url("/mcp")))) << url;
    if (done) {
      EXPECT_EQ(done->credential.credentials.client_id, "c1");
      EXPECT_EQ(done->credential.client_secret, std::nullopt);  // an empty secret is none
      EXPECT_EQ(done->credential.credentials.granted_scopes, (std::vector<std::string>{"read", "offline_access"}));
      EXPECT_EQ(done->credential.credentials.token_received_at, 1'767'225'600u);
    }
  }
}

// A sign-in cancelled while the user is still at the provider's page takes its listener with it: a
// callback that comes afterwards finds no one at the old port.
TEST(IntegrationOAuth, ACancelledRunClosesItsListener) {
  FakeAuthorizationServer provider;
  auto attempt = std::make_shared<ConnectionAttempt>("a", std::string(32, '0'), "linear", std::nullopt, std::nullopt,
                                                     AuthMethod::OAuth, AccessMode::Read);
  CancelToken cancel;
  std::uint16_t callback_port = 0;
  std::thread user([&] {
    if (!test::eventually([&] { return attempt->snapshot().authorization_url.has_value(); })) {
      ADD_FAILURE() << "no authorization URL came";
    } else {
      const std::string url = *attempt->snapshot().authorization_url;
      const std::string redirect = form_decode_fields(url.substr(url.find('?') + 1)).value()[5].second;
      callback_port = static_cast<std::uint16_t>(std::stoi(redirect.substr(17)));
    }
    cancel.cancel();
  });
  OAuthFlowOptions options{.trust = {provider.server.certificate_pem(), false},
                           .timings = {},
                           .clock = std::make_shared<FlowClock>(),
                           .callback = {}};
  auto done = run_current_thread(with_cancel(
      run_integration_oauth(DynamicRegistration{.use_localhost = false}, provider.server.url("/mcp"), {"read"}, attempt,
                            options),
      cancel));
  user.join();
  EXPECT_FALSE(done);
  ASSERT_NE(callback_port, 0);
  const int late = test::connect_loopback(callback_port);
  EXPECT_EQ(late, -1);
  if (late >= 0) ::close(late);
}

}  // namespace
}  // namespace tavrin::integrations::managed
