// The JSON records exchanged with a provider's authorization server: the token response (of a code
// exchange or a refresh, also the form kept inside a saved grant) and the dynamic client registration
// request and response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavrin::integrations::managed {

struct TokenResponse {
  std::string access_token = {};
  std::string token_type = {};  // lower-cased: "bearer", "mac" or an extension type
  std::optional<std::uint64_t> expires_in = {};
  std::optional<std::string> refresh_token = {};
  std::optional<std::vector<std::string>> scope = {};  // split at every single space
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // every other member, as sent

  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// One JSON value read from the start of `body`; whatever follows it is not examined.
[[nodiscard]] Result<TokenResponse> read_token_response(std::string_view body);
// The same from a value already parsed (a stored grant).
[[nodiscard]] Result<TokenResponse> token_response_from_json(const nlohmann::ordered_json& value);
// Declared members first (expires_in, refresh_token and scope only when known), then the extra ones.
nlohmann::ordered_json token_response_json(const TokenResponse& response);

struct RegistrationResponse {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> client_name;
  std::vector<std::string> redirect_uris;
};

// Members in the registration order; `scope` left out without scopes, `application_type` without one.
std::string encode_registration_request(std::string_view redirect_uri, const std::vector<std::string>& scopes,
                                        const std::optional<std::string>& application_type);
// Only white space may follow the object.
[[nodiscard]] Result<RegistrationResponse> read_registration_response(std::string_view body);

std::string join_scopes(const std::vector<std::string>& scopes, std::string_view separator);

}  // namespace tavrin::integrations::managed

namespace tavrin::integrations::managed {

// What the authorization HTTP adapter hands the OAuth component for one 2xx answer whose body is a JSON
// object: an `ok: false` answer becomes a 400 OAuth error (transient codes kept, every other refusal
// `invalid_grant`), and a public client's registration loses its `client_secret`. Anything else passes
// unchanged.
struct AdaptedAnswer {
  int status = 0;
  std::string body;
};
AdaptedAnswer adapt_authorization_answer(int status, std::string body);
inline constexpr std::size_t kMaxOAuthResponseBytes = 1'048'576;

}  // namespace tavrin::integrations::managed
