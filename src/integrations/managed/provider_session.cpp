#include "integrations/managed/provider_session.hpp"

#include <boost/url/parse.hpp>

#include "integrations/managed/authorization.hpp"
#include "integrations/managed/token_source.hpp"

namespace tavrin::integrations::managed {

namespace {

using nlohmann::json;

// A client id that names a client-ID metadata document travels between authorization servers.
bool is_metadata_document_id(std::string_view client_id) {
  auto parsed = boost::urls::parse_absolute_uri(client_id);
  return parsed && parsed->scheme() == "https" && !parsed->encoded_path().empty() && parsed->encoded_path() != "/";
}

}  // namespace

std::optional<OAuthCredential> bind_to_issuer(const OAuthCredential& credential,
                                              const std::optional<std::string>& server_issuer) {
  const OAuthCredentials& grant = credential.credentials;
  if (!grant.issuer || !server_issuer || *grant.issuer == *server_issuer) return std::nullopt;
  OAuthCredential rebound = credential;
  if (is_metadata_document_id(grant.client_id)) {
    rebound.credentials = OAuthCredentials{.client_id = grant.client_id};
  } else {
    rebound.credentials.token_response.reset();
    rebound.credentials.token_received_at.reset();
  }
  return rebound;
}

namespace {

// The stored grant with its authorization server found again, so that an expiring or refused token is
// renewed as it was at sign-in.
Task<Result<std::shared_ptr<OAuthTokenSource>>> stored_grant_source(const ProviderTarget& target,
                                                                    const IntegrationHttpTrust& trust,
                                                                    const ProviderClientTimings& timings,
                                                                    std::shared_ptr<const Clock> clock) {
  const auto& oauth = std::get<OAuthCredential>(target.credential);
  auto http = build_integration_http_client(trust, timings, timings.authorization_request);
  if (!http) co_return fail("Could not initialize the authorization HTTP client.");
  auto discovering = discover_authorization_metadata(*http, target.endpoint);
  TAVRIN_CO_ASSIGN_OR_RETURN(DiscoveredAuthorization found, co_await std::move(discovering));
  TAVRIN_CO_RETURN_IF_ERROR(check_discovered_endpoints(found.metadata, found.way));
  OAuthCredential grant = oauth;
  if (auto rebound = bind_to_issuer(grant, found.metadata.issuer)) {
    // The saved grant belongs to another authorization server: it keeps no token, so the connection asks
    // to be authorized again.
    auto persisting = target.persist(*rebound);
    if (Status saved = co_await std::move(persisting); !saved) {
      co_return fail(authorization_failure_text(AuthorizationFailure::credential_store_error));
    }
    grant = std::move(*rebound);
  }
  TokenEndpoint endpoint{.url = found.metadata.token_endpoint,
                         .auth_methods_supported = found.metadata.other.value("token_endpoint_auth_methods_supported", json()),
                         .resource = found.resource,
                         .issuer = found.metadata.issuer};
  std::vector<std::string> scopes = grant.credentials.granted_scopes;
  co_return std::make_shared<OAuthTokenSource>(std::move(grant), std::move(endpoint), std::move(*http), std::move(clock),
                                               std::move(scopes), target.persist, target.saved);
}

}  // namespace

ProviderConnector provider_connector(ProviderSessionOpener open, IntegrationHttpTrust trust,
                                     ProviderClientTimings timings, std::shared_ptr<const Clock> clock) {
  return [open = std::move(open), trust = std::move(trust), timings, clock = std::move(clock)](
             ProviderTarget target) -> Task<Result<std::unique_ptr<ProviderSession>>> {
    ProviderConnectOptions options{.trust = trust, .timings = timings, .oauth_bearer = target.bearer};
    if (!options.oauth_bearer && std::holds_alternative<OAuthCredential>(target.credential)) {
      options.find_oauth_bearer = [target, trust, timings, clock]() -> Task<Result<std::shared_ptr<BearerSource>>> {
        auto finding = stored_grant_source(target, trust, timings, clock);
        TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<OAuthTokenSource> found, co_await std::move(finding));
        co_return std::shared_ptr<BearerSource>(std::move(found));
      };
    }
    auto connecting = open(target.endpoint, target.credential, std::move(options));
    co_return co_await std::move(connecting);
  };
}

}  // namespace tavrin::integrations::managed
