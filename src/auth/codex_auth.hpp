// The stored ChatGPT account credential (secret `auth.codex`, written at ChatGPT sign-in) and the fixed
// values of the ChatGPT sign-in that a token refresh reuses: the identity provider's token endpoint and
// the public client id, and the HTTP client for the account endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace tavrin::database::app {
class SecretStore;
}

namespace tavrin::auth {

inline constexpr std::string_view kCodexAuthSecretKey = "auth.codex";

struct CodexAuth {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // Unix seconds
  std::string account_id;
  friend bool operator==(const CodexAuth&, const CodexAuth&) = default;
};

// Compact JSON, keys "access_token", "refresh_token", "expires_at", "account_id" in this order.
std::string write_codex_auth_json(const CodexAuth& auth);
// Keys in any order, unknown keys skipped, a key given twice refused; only `access_token` is required.
// Also the array of one to four member values in field order.
[[nodiscard]] Result<CodexAuth> parse_codex_auth(std::string_view text);

// Reads `auth.codex` through the secret store: "not signed in to ChatGPT" when absent,
// "codex_auth parse: <error>" when it does not read, else the secret store's text. Without a store,
// the current profile's.
Task<Result<CodexAuth>> load_codex_auth();
Task<Result<CodexAuth>> load_codex_auth(const database::app::SecretStore& store);
// Stores the credential under `auth.codex`, replacing it whole.
Task<Status> save_codex_auth(CodexAuth auth);
Task<Status> save_codex_auth(const database::app::SecretStore& store, CodexAuth auth);

struct ChatgptOauthSettings {
  std::string token_url;  // the identity provider's "/oauth/token"
  std::string client_id;  // the public client id of the sign-in (28 characters)
};
ChatgptOauthSettings chatgpt_oauth_settings();

// User agent "Tavrin", 30-second time-out.
Result<HttpClient> codex_http_client();

}  // namespace tavrin::auth
