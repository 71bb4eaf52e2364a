// A valid ChatGPT access token for a request routed to the user's ChatGPT account: the stored
// credential when it stays valid for more than a minute, else one refresh at the identity provider's
// token endpoint, saved before use. Refreshes are serialised across the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "models/routing/codex_credential.hpp"

namespace tavrin::models::routing {

inline constexpr std::uint64_t kCodexTokenMarginSeconds = 60;
inline constexpr std::uint64_t kCodexDefaultLifetimeSeconds = 3600;

// Where the credential lives and how a refresh is sent. The ChatGPT sign-in registers the secret store
// and its endpoint at start-up; `now_seconds` defaults to the wall clock.
struct CodexTokenSource {
  std::function<Task<Result<CodexAuth>>()> load;
  std::function<Task<Status>(CodexAuth)> save;
  std::string token_url;
  std::string client_id;
  std::function<std::uint64_t()> now_seconds;
};
void register_codex_token_source(CodexTokenSource source);

// The account id of an ID token's payload: the auth claim's "chatgpt_account_id", else the top-level
// one; only a string counts.
std::optional<std::string> account_id_from_id_token(std::string_view id_token);
// From a refresh reply ("access_token" required; "refresh_token", "id_token", "expires_in" optional),
// without falling back to the previous account id.
[[nodiscard]] Result<CodexAuth> build_refreshed_codex_auth(std::string_view reply_body,
                                                           const std::string& previous_refresh_token,
                                                           std::uint64_t now_seconds);

// With the process's source: the one a test put in place, else the registered one; with neither,
// "not signed in to ChatGPT".
Task<Result<CodexAuth>> resolve_codex_token();
void set_codex_token_source_for_testing(std::optional<CodexTokenSource> source);
Task<Result<CodexAuth>> resolve_codex_token(const CodexTokenSource& source);

}  // namespace tavrin::models::routing
