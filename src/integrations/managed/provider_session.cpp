#include "integrations/managed/provider_session.hpp"

#include "integrations/managed/authorization.hpp"
#include "integrations/managed/token_source.hpp"

namespace tavrin::integrations::managed {

namespace {

using nlohmann::json;

class McpProviderSession final : public ProviderSession {
 public:
  McpProviderSession(std::unique_ptr<ProviderClient> client, ProviderClientTimings timings)
      : client_(std::move(client)), timings_(timings) {}

  Task<std::expected<std::vector<json>, IntegrationRequestError>> list_tools() override {
    return list_provider_tools(*client_, timings_);
  }

  Task<std::expected<json, IntegrationRequestError>> call_tool(std::string name, json arguments,
                                                               std::function<void()> on_sent) override {
    if (!client_->usable()) {
      co_return std::unexpected(IntegrationRequestError{.kind = RequestErrorKind::failed,
                                                        .text = "Integration session is closed. Reconnect before using its tools."});
    }
    if (on_sent) on_sent();
    auto calling = client_->session()->request("tools/call", json{{"name", std::move(name)}, {"arguments", std::move(arguments)}});
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(classify_provider_failure(answer.error()));
    co_return std::move(*answer);
  }

  Task<Status> close() override { return close_provider_session(*client_, timings_); }

 private:
  std::unique_ptr<ProviderClient> client_;
  ProviderClientTimings timings_;
};

// The stored grant with its authorization server found again, so that an expiring or refused token is
// renewed as it was at sign-in.
Task<Result<std::shared_ptr<OAuthTokenSource>>> stored_grant_source(const ProviderTarget& target,
                                                                    const IntegrationHttpTrust& trust,
                                                                    const ProviderClientTimings& timings,
                                                                    std::shared_ptr<const Clock> clock) {
  const auto& oauth = std::get<OAuthCredential>(target.credential);
  auto http = build_integration_http_client(trust, timings, timings.authorization_request);
  if (!http) co_return fail("Could not initialize the integration HTTP client.");
  auto discovering = discover_authorization_metadata(*http, target.endpoint);
  TAVRIN_CO_ASSIGN_OR_RETURN(DiscoveredAuthorization found, co_await std::move(discovering));
  TokenEndpoint endpoint{.url = found.metadata.token_endpoint,
                         .auth_methods_supported = found.metadata.other.value("token_endpoint_auth_methods_supported", json()),
                         .resource = found.resource,
                         .issuer = found.metadata.issuer};
  co_return std::make_shared<OAuthTokenSource>(oauth, std::move(endpoint), std::move(*http), std::move(clock),
                                               oauth.credentials.granted_scopes, target.persist);
}

}  // namespace

ProviderConnector mcp_provider_connector(IntegrationHttpTrust trust, ProviderClientTimings timings,
                                         std::shared_ptr<const Clock> clock) {
  return [trust = std::move(trust), timings, clock = std::move(clock)](
             ProviderTarget target) -> Task<Result<std::unique_ptr<ProviderSession>>> {
    std::shared_ptr<mcp::client::BearerSource> bearer = target.bearer;
    if (!bearer && std::holds_alternative<OAuthCredential>(target.credential)) {
      auto finding = stored_grant_source(target, trust, timings, clock);
      auto found = co_await std::move(finding);
      if (!found) co_return fail(found.error().what());
      bearer = std::move(*found);
    }
    auto connecting = connect_integration_client(
        target.endpoint, target.credential,
        ProviderConnectOptions{.trust = trust, .timings = timings, .oauth_bearer = bearer});
    TAVRIN_CO_ASSIGN_OR_RETURN(std::unique_ptr<ProviderClient> client, co_await std::move(connecting));
    co_return std::make_unique<McpProviderSession>(std::move(client), timings);
  };
}

}  // namespace tavrin::integrations::managed
