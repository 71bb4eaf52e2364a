// The stored token of one Google service: the refresh and access tokens, their expiry, the account and
// the OAuth client the token belongs to, and the scopes Google reported as granted. Each service's token
// is one sealed secret-store entry ("auth.google.<service>") holding the record's JSON; nothing is kept
// in memory between calls.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(std::string bearer, co_await google_access_token(services, GoogleService::gmail));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "integrations/google/mod.hpp"

namespace tavrin::integrations::google {

struct GoogleAccountServices;
class GoogleServiceGenerations;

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
// Compact, members in field order; `granted_scopes` only when present.
[[nodiscard]] Result<std::string> write_google_token_json(const GoogleToken& token);

// "auth.google.<service>".
std::string google_token_key(GoogleService service);

// True when the token expires within the next 60 seconds of `now_secs` (or has expired).
bool google_token_needs_refresh(const GoogleToken& token, std::uint64_t now_secs);
enum class GoogleScopeState { granted, missing, unknown };
// Unknown without recorded scopes; granted when a white-space separated piece is the service's bundle scope.
GoogleScopeState google_scope_state(const GoogleToken& token, GoogleService service);
// Passes a granted or unknown state; otherwise the service's missing-scope message.
[[nodiscard]] Status check_google_scope_granted(const GoogleToken& token, GoogleService service);
// Raises the service's account generation when the account behind it changed: always after an unreadable
// previous record, from none only to an address, from an address to none or another address.
void note_google_account_change(GoogleServiceGenerations& generations, GoogleService service,
                                const Result<std::optional<GoogleToken>>& previous,
                                const std::optional<std::string>& new_email);

// One of Google's documented OAuth error codes, else "unknown": Google's descriptions are never shown.
std::string oauth_error_code(const nlohmann::json& value);
// The token a refresh answer gives, from the previous one and the time now; stores nothing.
[[nodiscard]] Result<GoogleToken> apply_token_refresh(const GoogleToken& previous, const nlohmann::json& answer,
                                                               std::uint64_t now_secs);

// None when nothing is stored; "Invalid stored Google token for <service>: <error>" for a value that
// does not read.
[[nodiscard]] Task<Result<std::optional<GoogleToken>>> load_google_token(const GoogleAccountServices& services,
                                                                       GoogleService service);
// The caller holds the service's token lock. Raises the service's account generation when the stored
// account changes, and the status generation after every store.
[[nodiscard]] Task<Status> save_google_token(const GoogleAccountServices& services, GoogleService service,
                                             const GoogleToken& token);
// The caller holds the service's token lock. Raises the account generation when something was stored.
[[nodiscard]] Task<Status> delete_google_token(const GoogleAccountServices& services, GoogleService service);

// The service's access token, refreshed and stored first when it expires within 60 seconds; under the
// service's token lock. "<service> is not connected" when nothing is stored.
[[nodiscard]] Task<Result<std::string>> google_access_token(const GoogleAccountServices& services,
                                                            GoogleService service);
// Refreshes at Google's token endpoint with the token's own client and stores the result. The caller
// holds the service's token lock.
[[nodiscard]] Task<Result<GoogleToken>> refresh_google_token(const GoogleAccountServices& services,
                                                             GoogleService service, const GoogleToken& current);

}  // namespace tavrin::integrations::google
