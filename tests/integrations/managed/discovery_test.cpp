#include "integrations/managed/discovery.hpp"

#include <gtest/gtest.h>

namespace tavrin::integrations::managed {
namespace {

using nlohmann::json;

AuthorizationServerMetadata metadata() {
  return {.authorization_endpoint = "https://auth.example/authorize",
          .token_endpoint = "https://auth.example/token",
          .registration_endpoint = "https://auth.example/register",
          .issuer = "https://auth.example",
          .scopes_supported = std::vector<std::string>{"r", "offline_access"},
          .code_challenge_methods_supported = std::vector<std::string>{"S256"},
          .other = {{"client_id_metadata_document_supported", true},
                    {"token_endpoint_auth_methods_supported", json::array({"none"})}}};
}

std::string outcome(const Status& status) { return status ? "ok" : status.error().what(); }

TEST(Discovery, EndpointChecks) {
  const std::string https_only = "Integration endpoints must be HTTPS URLs without embedded credentials.";
  struct Case {
    std::string field;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"authorization_endpoint", "https://auth.example/authorize?x=1", "ok"},
      {"authorization_endpoint", "https://auth.example/authorize#f", https_only},
      {"authorization_endpoint", "https://u@auth.example/authorize", https_only},
      {"authorization_endpoint", "https://u:p@auth.example/authorize", https_only},
      {"token_endpoint", "http://auth.example/token", https_only},
      {"token_endpoint", "not a url", "Invalid integration endpoint."},
      {"registration_endpoint", "http://auth.example/register", https_only},
  };
  for (const Case& c : cases) {
    AuthorizationServerMetadata m = metadata();
    if (c.field == "authorization_endpoint") m.authorization_endpoint = c.value;
    if (c.field == "token_endpoint") m.token_endpoint = c.value;
    if (c.field == "registration_endpoint") m.registration_endpoint = c.value;
    EXPECT_EQ(outcome(check_discovered_endpoints(m, DiscoveryWay::protected_resource)), c.want) << c.value;
  }
  EXPECT_EQ(outcome(check_discovered_endpoints(metadata(), DiscoveryWay::derived_endpoints)),
            "This provider did not publish OAuth discovery metadata. Check its availability and administrator "
            "settings, then try again.");
}

TEST(Discovery, ClientMetadataDocumentChecksInOrder) {
  const MetadataDocument rerod{"https://tavrin.example/oauth/rerod/client.json", "/oauth/rerod/callback",
                               "https://auth.example"};
  struct Case {
    std::function<void(AuthorizationServerMetadata&, MetadataDocument&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](auto&, auto&) {}, "ok"},
      {[](auto&, auto& d) { d.document_url = "https://tavrin.example/"; }, "Invalid client metadata document URL."},
      {[](auto& m, auto&) { m.issuer.reset(); }, "The provider's authorization issuer does not match its client identity."},
      {[](auto& m, auto&) { m.issuer = "https://auth.example/"; },
       "The provider's authorization issuer does not match its client identity."},
      {[](auto& m, auto&) { m.other["client_id_metadata_document_supported"] = "true"; },
       "This provider does not advertise client metadata document support."},
      {[](auto& m, auto&) { m.other["token_endpoint_auth_methods_supported"] = json::array({"client_secret_basic"}); },
       "This provider does not advertise public-client authentication."},
      {[](auto& m, auto&) { m.code_challenge_methods_supported.reset(); },
       "This provider does not advertise S256 authorization protection."},
  };
  for (const Case& c : cases) {
    AuthorizationServerMetadata m = metadata();
    MetadataDocument d = rerod;
    c.change(m, d);
    EXPECT_EQ(outcome(check_client_metadata_document(m, d)), c.want);
  }
  EXPECT_EQ(outcome(check_client_metadata_document(AuthorizationServerMetadata{}, DynamicRegistration{})), "ok");
}

TEST(Discovery, ScopesRewriteAndSecondPassChallenge) {
  using Scopes = std::vector<std::string>;
  EXPECT_EQ(add_offline_access_scope(metadata(), {"r"}), (Scopes{"r", "offline_access"}));
  EXPECT_EQ(add_offline_access_scope(metadata(), {"offline_access", "r"}), (Scopes{"offline_access", "r"}));
  EXPECT_EQ(add_offline_access_scope(metadata(), {}), Scopes{});
  AuthorizationServerMetadata without = metadata();
  without.scopes_supported.reset();
  EXPECT_EQ(add_offline_access_scope(without, {"r"}), Scopes{"r"});

  const std::string url = "https://slack.example/authorize?response_type=code&scope=a%20b&state=s";
  EXPECT_EQ(*rewrite_fixed_client_scope(url, {"a", "b"}, FixedClient{"1.2"}),
            "https://slack.example/authorize?response_type=code&state=s&scope=a%2Cb");
  EXPECT_EQ(*rewrite_fixed_client_scope(url, {}, FixedClient{"1.2"}),
            "https://slack.example/authorize?response_type=code&state=s&scope=");
  EXPECT_EQ(*rewrite_fixed_client_scope(url, {"a"}, DynamicRegistration{}), url);
  // Empty pieces of the query are no pairs, so they are not written back as "=".
  EXPECT_EQ(*rewrite_fixed_client_scope("https://slack.example/authorize?team=T&&state=s&", {"a"}, FixedClient{"1.2"}),
            "https://slack.example/authorize?team=T&state=s&scope=a");
  EXPECT_EQ(*rewrite_fixed_client_scope("https://slack.example/authorize?", {"a"}, FixedClient{"1.2"}),
            "https://slack.example/authorize?scope=a");

  EXPECT_EQ(*path_specific_resource_challenge("https://mcp.example:8443/mcp/?x=1"),
            "Bearer resource_metadata=\"https://mcp.example:8443/.well-known/oauth-protected-resource/mcp\"");
  EXPECT_EQ(*path_specific_resource_challenge("https://mcp.example/"),
            "Bearer resource_metadata=\"https://mcp.example/.well-known/oauth-protected-resource\"");
  EXPECT_EQ(authorization_failure_text(AuthorizationFailure::client_registration_failed),
            "OAuth client registration was rejected or unavailable. Check whether your administrator allows MCP "
            "clients and whether this provider requires Tavrin approval, then try again.");
}

}  // namespace
}  // namespace tavrin::integrations::managed
