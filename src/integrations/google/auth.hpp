// Connecting one Google service: Google's installed-application OAuth flow with PKCE (S256), a random
// state and a one-shot loopback redirect, the code exchanged for tokens, the account's address read from
// userinfo, the service's scope checked, and the token stored under the service's lock. Progress goes to
// the interface as `google-service-status` events.
//
//   auto reply = co_await connect_google(services, "gmail", [&](const nlohmann::ordered_json& e) { emit(e); });
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "integrations/google/mod.hpp"
#include "integrations/google/tokens.hpp"

namespace tavrin::integrations::google {

struct GoogleAccountServices;

struct GoogleClientConfig {
  std::string client_id;
  std::string client_secret;
  std::string auth_uri;
  std::string token_uri;
};

// What connecting says when the build carries no Google client configuration.
inline constexpr std::string_view kNoGoogleClientConfig =
    "This build has no Google client configuration, so Google cannot be connected. Set "
    "TAVRIN_GOOGLE_CLIENT_CONFIG to the JSON of a Google OAuth client for installed applications (its "
    "\"installed\" object with client_id, client_secret, auth_uri and token_uri), then restart Tavrin.";
// "Invalid google.json: <error>", then "missing client_id" (client_secret, auth_uri, token_uri); a web
// application's client (a "web" object and no "installed" one) is refused as such.
[[nodiscard]] Result<GoogleClientConfig> parse_google_client_config(std::string_view text);

// A failure of connecting Google as the user reads it: the text itself, then what mends it where that is
// the client configuration (TAVRIN_GOOGLE_CLIENT_CONFIG), the browser or the sign-in page's wait.
std::string google_connect_failure_text(std::string_view failure);

// The authorization URL: `auth_uri` as configured, then the query members in their fixed order, each
// value form-encoded.
std::string google_authorization_url(const GoogleClientConfig& config, std::string_view redirect_uri,
                                     GoogleService service, std::string_view challenge, std::string_view state);

// Google must report the granted scopes and they must hold the service's bundle scope.
[[nodiscard]] Status require_granted_scope(GoogleService service, const std::optional<std::string>& granted);

// The browser sign-in up to a token ready to store; holds no lock.
[[nodiscard]] Task<Result<GoogleToken>> authorize_google_service(const GoogleAccountServices& services,
                                                                 GoogleService service);

// The `google-service-status` payload: service, status, email, message (absent ones null).
nlohmann::ordered_json google_service_status_event(std::string_view service, std::string_view status,
                                                   std::optional<std::string> email,
                                                   std::optional<std::string> message);

using GoogleStatusEmitter = std::function<void(const nlohmann::ordered_json& payload)>;

// The command: {"email","service","status":"connected"}; an unknown service fails before any event,
// any later failure emits one "error" event with the returned text.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> connect_google(const GoogleAccountServices& services,
                                                                  std::string service_argument,
                                                                  GoogleStatusEmitter emit);

// The command: deletes the service's token under its lock (nothing is sent to Google), then emits
// "disconnected"; an unknown service or a failed delete emits nothing.
[[nodiscard]] Task<Status> disconnect_google(const GoogleAccountServices& services, std::string service_argument,
                                             GoogleStatusEmitter emit);

}  // namespace tavrin::integrations::google
