// The stored ChatGPT account credential: its record and JSON form. It lives in the secret store under
// `auth.codex`; the ChatGPT sign-in writes it first, the token resolution reads, refreshes and rewrites it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http_client.hpp"

namespace tavrin::models::routing {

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

// The HTTP client for the ChatGPT account endpoints: user agent "Tavrin", 30-second time-out.
Result<HttpClient> codex_http_client();

}  // namespace tavrin::models::routing
