// The stored ChatGPT account credential and the token endpoint's answer: their records and JSON forms.
// The credential lives in the secret store under `auth.codex`; the ChatGPT sign-in writes it first, the
// token resolution reads, refreshes and rewrites it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http_client.hpp"

namespace tavrin::models::routing {

inline constexpr std::string_view kCodexAuthSecretKey = "auth.codex";
// A refreshed token without a lifetime in the answer is taken to last an hour.
inline constexpr std::uint64_t kCodexDefaultLifetimeSeconds = 3600;

struct CodexAuth {
  std::string access_token;
  std::string refresh_token;     // empty: the credential can no longer be refreshed
  std::uint64_t expires_at = 0;  // Unix seconds; 0 counts as expired
  std::string account_id;
  // The tokens are zeroed before their storage goes back to the allocator.
  ~CodexAuth();
  friend bool operator==(const CodexAuth&, const CodexAuth&) = default;
};

// The token endpoint's answer, read by the refresh and by the sign-in's code exchange.
struct TokenResp {
  std::string access_token;
  std::string refresh_token;  // empty when none was issued
  std::string id_token;       // a JWT carrying the account id
  std::uint64_t expires_in = 0;
  ~TokenResp();
  friend bool operator==(const TokenResp&, const TokenResp&) = default;
};

// Compact JSON, keys "access_token", "refresh_token", "expires_at", "account_id" in this order.
std::string write_codex_auth_json(const CodexAuth& auth);
// Keys in any order, unknown keys skipped, a key given twice refused; only `access_token` is required.
// Also the array of one to four member values in field order. A fault is described without quoting
// the text, which holds tokens.
[[nodiscard]] Result<CodexAuth> parse_codex_auth(std::string_view text);
// The same rules for the endpoint's object; only `access_token` is required.
[[nodiscard]] Result<TokenResp> parse_token_response(std::string_view text);

// The account id in an ID token's payload: the auth claim's "chatgpt_account_id", else the top-level
// one; only a string counts.
std::optional<std::string> account_id_from_id_token(std::string_view id_token);
// The credential a refresh answer gives: its refresh token when non-empty, else `previous_refresh_token`;
// the ID token's account id (empty when unreadable); `now` plus the lifetime, an hour when none is given.
CodexAuth codex_auth_from_refresh(const TokenResp& response, const std::string& previous_refresh_token,
                                  std::uint64_t now);

// The HTTP client for the ChatGPT account endpoints: user agent "Tavrin", 30-second time-out.
Result<HttpClient> codex_http_client(std::shared_ptr<ExtraCaFiles> ca_files);

}  // namespace tavrin::models::routing
