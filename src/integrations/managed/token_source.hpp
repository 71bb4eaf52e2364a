// The access token of an OAuth connection for its MCP transport: the stored grant's token, renewed at the
// authorization server's token endpoint when fewer than 30 seconds remain and once after the endpoint
// rejected it; a renewed grant is persisted before it is used.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async_mutex.hpp"
#include "core/bearer_source.hpp"
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/locked_value.hpp"
#include "integrations/managed/credentials.hpp"

namespace tavrin::integrations::managed {

// What a token request needs of the authorization server.
struct TokenEndpoint {
  std::string url;
  nlohmann::json auth_methods_supported = nullptr;  // `token_endpoint_auth_methods_supported` as published
  std::string resource;                             // the MCP endpoint the tokens are for
  std::optional<std::string> issuer;
};

// The form pairs and the Authorization header of a token request's client authentication: Basic with a
// secret unless the server lists only `client_secret_post`; otherwise `client_id` (and the secret) in the
// body.
void add_client_authentication(const TokenEndpoint& endpoint, const std::string& client_id,
                               const std::optional<std::string>& secret,
                               std::vector<std::pair<std::string, std::string>>& form, HttpClientRequest& request);

// A token endpoint's answer as a token response, or the failure: an OAuth error ("invalid_grant" in its
// code), an empty or non-JSON body.
[[nodiscard]] Result<TokenResponse> read_token_endpoint_answer(int status, const std::optional<std::string>& content_type,
                                                               std::string body);

// The authorization-code exchange of a finished browser step: the code with its redirect URI, PKCE verifier
// and resource, the client authenticated as for a refresh.
[[nodiscard]] Task<Result<TokenResponse>> exchange_authorization_code(const HttpClient& http, const TokenEndpoint& endpoint,
                                                                      const std::string& client_id,
                                                                      const std::optional<std::string>& secret,
                                                                      std::string code, std::string redirect_uri,
                                                                      std::string verifier);

// A saved connection's grant as the connection holds it now: every token question reads it again, so
// that a grant renewed by another session, replaced by a reconnect or dropped by a disconnect is seen.
struct SavedGrant {
  // The connection's current credential (an API key carries no grant), or a failure once it is gone.
  std::function<Result<std::optional<OAuthCredential>>()> load;
  // Shared by every session of the connection: one refresh at a time, each reloading the grant first.
  std::shared_ptr<AsyncMutex> refresh_lock;
};

class OAuthTokenSource final : public BearerSource {
 public:
  using Persist = std::function<Task<Status>(Credential)>;
  // The client that renews tokens is the one the grant names now, with its secret; without `saved` the
  // grant is the copy kept here.
  OAuthTokenSource(OAuthCredential credential, TokenEndpoint endpoint, HttpClient http, std::shared_ptr<const Clock> clock,
                   std::vector<std::string> requested_scopes, Persist persist, std::optional<SavedGrant> saved = {});

  Task<Result<std::string>> token() override;
  Task<Result<std::string>> renew(std::string rejected) override;
  OAuthCredential current() const;
  // From now on the grant is the saved connection's (a sign-in attempt's grant, once committed).
  void read_through(SavedGrant saved);

 private:
  Task<Result<std::string>> refresh_locked();
  Result<std::optional<OAuthCredential>> load_grant() const;

  // Constant after construction.
  std::string client_id_;
  std::optional<std::string> client_secret_;
  TokenEndpoint endpoint_;
  HttpClient http_;
  std::shared_ptr<const Clock> clock_;
  std::vector<std::string> requested_scopes_;
  Persist persist_;
  // One token question (and its refresh) at a time.
  AsyncMutex refresh_lock_;
  // Replaced only after a persisted refresh.
  LockedValue<OAuthCredential> credential_;
  LockedValue<std::optional<SavedGrant>> saved_;
};

}  // namespace tavrin::integrations::managed
