// The stored token of one Google service: the refresh and access tokens, their expiry, the account and
// the OAuth client the token belongs to, and the scopes Google reported as granted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::integrations::google {

struct GoogleToken {
  std::string refresh_token;
  std::string access_token;
  std::uint64_t expires_at = 0;  // seconds since the Unix epoch
  std::string email;
  std::string client_id;
  std::string client_secret;
  std::optional<std::string> granted_scopes;  // absent: not recorded
  friend bool operator==(const GoogleToken&, const GoogleToken&) = default;
};

// Reads a token's stored JSON. Every member but `granted_scopes` (which may be missing or null) is
// required; unknown members are ignored; a repeated member, a value of the wrong type or an
// `expires_at` that is no unsigned 64-bit integer fails ("missing field `email`",
// "invalid type: map, expected struct GoogleToken"). A syntax error is reported without the text
// around it, which would be part of a token.
[[nodiscard]] Result<GoogleToken> read_google_token_json(std::string_view text);

}  // namespace tavrin::integrations::google
