// The checks around a provider's OAuth discovery: the discovered endpoints, the client-ID metadata
// document identity, the scopes to ask for, the fixed client's scope rewrite of the authorization URL,
// the second discovery pass's challenge, and the one sentence each authorization failure shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "integrations/managed_providers.hpp"

namespace tavrin::integrations::managed {

// The authorization-server metadata members these checks read, and how discovery found them.
struct AuthorizationServerMetadata {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::string> issuer;
  std::optional<std::vector<std::string>> scopes_supported;
  std::optional<std::vector<std::string>> code_challenge_methods_supported;
  nlohmann::json other = nlohmann::json::object();  // every other member, by name
};
enum class DiscoveryWay { protected_resource, endpoint_origin, derived_endpoints };

[[nodiscard]] Status check_discovered_endpoints(const AuthorizationServerMetadata& metadata, DiscoveryWay way);
[[nodiscard]] Status check_client_metadata_document(const AuthorizationServerMetadata& metadata,
                                                    const OAuthClientSetup& setup);
std::vector<std::string> add_offline_access_scope(const AuthorizationServerMetadata& metadata,
                                                  std::vector<std::string> requested);
[[nodiscard]] Result<std::string> rewrite_fixed_client_scope(std::string_view url, const std::vector<std::string>& scopes,
                                                             const OAuthClientSetup& setup);
// "Bearer resource_metadata=\"<origin>/.well-known/oauth-protected-resource<path>\"" for the second pass.
[[nodiscard]] Result<std::string> path_specific_resource_challenge(std::string_view endpoint);
// The `resource_metadata` parameter of the first Bearer challenge in a `WWW-Authenticate` value that has
// one (schemes and parameter names in any letter case, the value a token or a quoted string).
std::optional<std::string> challenge_resource_metadata(std::string_view challenges);

enum class AuthorizationFailure {
  authorization_required,
  token_refresh_rejected,
  token_expired,
  token_exchange_failed,
  token_refresh_failed,
  http_error,
  credential_store_error,
  metadata_error,
  no_authorization_support,
  pkce_s256_not_supported,
  invalid_scope,
  insufficient_scope,
  client_registration_failed,
  issuer_mismatch,
  issuer_missing,
  invalid_resource_metadata,
  other,
};
std::string authorization_failure_text(AuthorizationFailure failure);

}  // namespace tavrin::integrations::managed
