// The running connection of a saved managed connection to its provider, behind a small interface that
// the service's operations (tool listing, tool calls) use alone: start-up hands in the MCP client's way to
// open one, tests a scripted provider. The program's connector opens an authenticated session (the API key,
// or the stored OAuth grant with its authorization server found again for renewals).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bearer_source.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "integrations/managed/credentials.hpp"
#include "integrations/managed/provider_client.hpp"
#include "integrations/managed/token_source.hpp"

namespace tavrin::integrations::managed {

class ProviderSession {
 public:
  virtual ~ProviderSession() = default;
  // False once the session was cancelled or its transport ended: it is never used for a request again.
  virtual bool usable() const { return true; }
  // Every page of tools/list, each tool as the provider described it.
  virtual Task<std::expected<std::vector<nlohmann::json>, IntegrationRequestError>> list_tools() = 0;
  // `on_sent` runs just before the request leaves (from then on its outcome may be unknown).
  virtual Task<std::expected<nlohmann::json, IntegrationRequestError>> call_tool(std::string name,
                                                                               nlohmann::json arguments,
                                                                               std::function<void()> on_sent) = 0;
  virtual Task<Status> close() = 0;
};

struct ProviderTarget {
  std::string endpoint;
  Credential credential;
  // Stores a renewed OAuth grant before it is used.
  std::function<Task<Status>(Credential)> persist;
  // The bearer of a grant still being verified; without one an OAuth grant finds its server again.
  std::shared_ptr<BearerSource> bearer = {};
  // A saved connection's grant as it stands at each token question, and its one refresh lock.
  std::optional<SavedGrant> saved = {};
};
using ProviderConnector = std::function<Task<Result<std::unique_ptr<ProviderSession>>>(ProviderTarget)>;

// The grant to keep when the authorization server now names another issuer than the one that issued it:
// only its client id when that names a client-ID metadata document, else everything but its token.
// Nothing when the grant still fits (no issuer on either side, or the same one).
std::optional<OAuthCredential> bind_to_issuer(const OAuthCredential& credential,
                                              const std::optional<std::string>& server_issuer);

struct ProviderConnectOptions {
  IntegrationHttpTrust trust;
  ProviderClientTimings timings;
  // The OAuth connection's token source; unused for an API key.
  std::shared_ptr<BearerSource> oauth_bearer;
  // Without one: finds the stored grant's authorization server again (within the connect's limit) and
  // gives the token source over that grant.
  std::function<Task<Result<std::shared_ptr<BearerSource>>>()> find_oauth_bearer = {};
};
// Opens an authenticated session with a provider's endpoint (the MCP client's, registered at start-up).
using ProviderSessionOpener = std::function<Task<Result<std::unique_ptr<ProviderSession>>>(
    std::string endpoint, Credential credential, ProviderConnectOptions options)>;

// Sessions opened by `open` with the program's trust and timings, an OAuth grant's token source found
// again when the target brings none.
ProviderConnector provider_connector(ProviderSessionOpener open, IntegrationHttpTrust trust,
                                     ProviderClientTimings timings, std::shared_ptr<const Clock> clock);

}  // namespace tavrin::integrations::managed
