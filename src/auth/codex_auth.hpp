// The stored ChatGPT account credential (secret `auth.codex`, written at ChatGPT sign-in) and the fixed
// values of the ChatGPT sign-in that a token refresh reuses: the identity provider's token endpoint and
// the public client id. The record and its JSON form belong to the token resolution in models.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "auth/services.hpp"
#include "core/runtime.hpp"
#include "models/routing/chatgpt_token.hpp"
#include "models/routing/codex_credential.hpp"

namespace tavrin::database::app {
class SecretStore;
}

namespace tavrin::auth {

using models::routing::codex_http_client;
using models::routing::CodexAuth;
using models::routing::kCodexAuthSecretKey;
using models::routing::parse_codex_auth;
using models::routing::parse_token_response;
using models::routing::TokenResp;
using models::routing::write_codex_auth_json;

// Reads `auth.codex` through the secret store: "not signed in to ChatGPT" when absent,
// "codex_auth parse: <error>" when it does not read, else the secret store's text. Without a store,
// the one of the services' app database.
Task<Result<CodexAuth>> load_codex_auth(const AuthServices& services = program_auth_services());
Task<Result<CodexAuth>> load_codex_auth(const database::app::SecretStore& store);
// Stores the credential under `auth.codex`, replacing it whole.
Task<Status> save_codex_auth(CodexAuth auth, const AuthServices& services = program_auth_services());
Task<Status> save_codex_auth(const database::app::SecretStore& store, CodexAuth auth);
// A sign-in's new credential, stored under the token refresh's lock: a refresh under way saves first and is
// then replaced, instead of writing the account signed in before back over this one.
Task<Status> save_codex_sign_in(const database::app::SecretStore& store, std::shared_ptr<AsyncMutex> refresh_lock,
                                CodexAuth auth);

inline constexpr std::string_view kChatgptAuthOrigin = "https://auth.openai.com";
// The provider's four-character application prefix, then the sign-in's own part.
inline constexpr std::string_view kChatgptClientId = "app_Kt4Wq9Rv2Lx7Jn3Pd8Zs6Bh1";

struct ChatgptOauthSettings {
  std::string token_url;      // the identity provider's "/oauth/token"
  std::string client_id;      // the public client id of the sign-in (28 characters)
  std::string authorize_url;  // the identity provider's "/oauth/authorize"
};
// The identity provider's origin is `origin` when given, else TAVRIN_CHATGPT_AUTH_ORIGIN when set (read at
// every call), when either is an https origin or a loopback stand-in; else the provider's own. One that is
// neither is logged as ignored, once for `notice` (each time without one).
ChatgptOauthSettings chatgpt_oauth_settings(const std::optional<std::string>& origin = std::nullopt,
                                            IgnoredOriginNotice* notice = nullptr);

// The routing server's token resolution: the stored credential and this sign-in's endpoint. Registered
// once at start-up, before the routing server serves.
models::routing::CodexTokenSource codex_token_source(AuthServices services = program_auth_services());

}  // namespace tavrin::auth
