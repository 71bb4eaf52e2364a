// The OAuth 2.1 authorization of a managed connection: the provider's authorization server found through
// its protected-resource and authorization-server metadata, the client registered or identified, the
// browser step with PKCE through the loopback callback, and the code exchanged for the grant.
//
//   auto done = co_await run_integration_oauth(setup, endpoint, scopes, attempt, options);
//   // done->credential is saved with the connection; done->token_endpoint renews it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "integrations/managed/attempts.hpp"
#include "integrations/managed/callback_listener.hpp"
#include "integrations/managed/credentials.hpp"
#include "integrations/managed/discovery.hpp"
#include "integrations/managed/provider_client.hpp"
#include "integrations/managed/token_source.hpp"

namespace tavrin::integrations::managed {

struct DiscoveredAuthorization {
  AuthorizationServerMetadata metadata;
  DiscoveryWay way = DiscoveryWay::derived_endpoints;
  std::string resource;  // the resource indicator the tokens are asked for
};

// Both passes: the document the endpoint's 401 challenge names (`resource_metadata`) and the well-known
// locations, then once more pointed at the endpoint's path-specific protected-resource metadata when the
// first pass found none. Every GET carries `MCP-Protocol-Version: 2024-11-05`. Failures are the user's
// sentence.
[[nodiscard]] Task<Result<DiscoveredAuthorization>> discover_authorization_metadata(const HttpClient& http,
                                                                                   std::string endpoint);

// RFC 7591 registration as "Tavrin", a public native client of the one redirect URI; a refusal, a transport
// failure or an unreadable answer is the registration sentence.
[[nodiscard]] Task<Result<RegistrationResponse>> register_oauth_client(const HttpClient& http,
                                                                       const AuthorizationServerMetadata& metadata,
                                                                       std::string redirect_uri,
                                                                       std::vector<std::string> scopes);

struct OAuthFlowOptions {
  IntegrationHttpTrust trust;
  ProviderClientTimings timings;
  std::shared_ptr<const Clock> clock;
  CallbackTimings callback;
};

struct OAuthFlowResult {
  OAuthCredential credential;  // the grant and the registered client's secret, when it got one
  TokenEndpoint token_endpoint;
  HttpClient http;  // the authorization client, for the grant's renewals
};

// One authorization run; the caller bounds it in time. Dropping it closes the listener.
[[nodiscard]] Task<Result<OAuthFlowResult>> run_integration_oauth(OAuthClientSetup setup, std::string endpoint,
                                                                  std::vector<std::string> requested_scopes,
                                                                  std::shared_ptr<ConnectionAttempt> attempt,
                                                                  OAuthFlowOptions options);

}  // namespace tavrin::integrations::managed
