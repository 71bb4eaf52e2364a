// The credential of a managed connection (an API key, or an OAuth grant with the client secret kept
// beside it) as a value and as the JSON kept inside the sealed saved-connection document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "integrations/managed/wire_records.hpp"
#include "integrations/managed_providers.hpp"

namespace tavrin::integrations::managed {

struct OAuthCredentials {
  std::string client_id = {};
  std::optional<TokenResponse> token_response = {};
  std::vector<std::string> granted_scopes = {};
  std::optional<std::uint64_t> token_received_at = {};
  std::optional<std::string> issuer = {};

  friend bool operator==(const OAuthCredentials&, const OAuthCredentials&) = default;
};

struct ApiKeyCredential {
  std::string key;
  friend bool operator==(const ApiKeyCredential&, const ApiKeyCredential&) = default;
};
struct OAuthCredential {
  OAuthCredentials credentials;
  std::optional<std::string> client_secret;
  friend bool operator==(const OAuthCredential&, const OAuthCredential&) = default;
};
using Credential = std::variant<ApiKeyCredential, OAuthCredential>;

// `type` first; `client_secret` always written (null without one).
nlohmann::ordered_json credential_json(const Credential& credential);
// Unknown members are ignored; a missing required member, a repeated one, an unknown `type` or a wrong
// type fails.
[[nodiscard]] Result<Credential> credential_from_json(const nlohmann::ordered_json& value);

struct StoredConnection {
  std::string provider_id;
  AuthMethod auth_method = AuthMethod::OAuth;
  AccessMode access_mode = AccessMode::Read;
  std::optional<std::string> region;
  Credential credential;
};

[[nodiscard]] Result<std::string> encode_stored_connection(const StoredConnection& stored);
// Fields in any order, or an array of the five in order; `region` may be missing; a field given twice
// fails.
[[nodiscard]] Result<StoredConnection> decode_stored_connection(std::string_view text);

}  // namespace tavrin::integrations::managed
