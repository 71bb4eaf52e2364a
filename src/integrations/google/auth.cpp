#include "integrations/google/auth.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/secret_wipe.hpp"
#include "core/service_request.hpp"
#include "core/text.hpp"
#include "integrations/google/services.hpp"

namespace tavrin::integrations::google {
namespace {

constexpr auto kTokenExchangeTimeout = std::chrono::seconds(15);
constexpr auto kUserinfoTimeout = std::chrono::seconds(10);
constexpr std::uint64_t kExchangeDefaultLifetimeSecs = 3600;

bool is_filled_answer_text(const nlohmann::json* value) {
  return value && value->is_string() && !trim_unicode_space(value->get_ref<const std::string&>()).empty();
}

Task<Result<std::string>> fetch_account_email(const GoogleAccountServices& services, const std::string& access_token) {
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClient client, services.build_https_client(kUserinfoTimeout));
  HttpClientRequest request("GET", services.userinfo_url);
  request.set_header("Authorization", "Bearer " + access_token, HeaderValue::sensitive);
  request.max_body = kMaxServiceAnswer;
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClientResponse reply, co_await services.send_request(std::move(client), std::move(request)));
  if (reply.status < 200 || reply.status > 299)
    co_return fail("Service request failed (HTTP " + std::to_string(reply.status) + ")");
  auto body = tavrin::parse_json_or_discarded(reply.body);
  if (body.is_discarded()) co_return fail("The service returned an invalid response");
  const auto* email = json_member(body, "email");
  if (!email || !email->is_string()) co_return fail("Could not determine email from Google");
  co_return email->get<std::string>();
}

// The parser's position and kind of error, without the piece of the file it quotes: that piece may be
// part of the client secret, and this text reaches the interface and the log.
std::string json_error_without_content(std::string_view what) {
  std::size_t cut = what.find_first_of("'\"");
  for (std::string_view tail : {"; last read", "; expected"}) cut = std::min(cut, what.find(tail));
  std::string_view kept = what.substr(0, cut);
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == ';' || kept.back() == ':' || kept.back() == ',')) {
    kept.remove_suffix(1);
  }
  return std::string(kept);
}

}  // namespace

Result<GoogleClientConfig> parse_google_client_config(std::string_view text) {
  // A build made without a Google client has none to offer; the setting that provides one is named.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return fail(std::string(kNoGoogleClientConfig));
  }
  Result<nlohmann::json> parsed = parse_json(text);
  if (!parsed) return fail("Invalid google.json: " + json_error_without_content(parsed.error().what()));
  const nlohmann::json document = std::move(*parsed);
  static const nlohmann::json kNothing = nlohmann::json::object();
  const nlohmann::json* installed = json_member(document, "installed");
  if (!installed && json_member(document, "web")) {
    return fail("This Google client is a web application's, and Tavrin signs in as an installed application: "
                "in Google Cloud's Credentials page create an OAuth client of the \"Desktop app\" type, set "
                "TAVRIN_GOOGLE_CLIENT_CONFIG to its JSON, then restart Tavrin.");
  }
  if (!installed) installed = &kNothing;
  GoogleClientConfig config;
  std::pair<const char*, std::string*> fields[] = {{"client_id", &config.client_id},
                                                   {"client_secret", &config.client_secret},
                                                   {"auth_uri", &config.auth_uri},
                                                   {"token_uri", &config.token_uri}};
  for (auto& [name, out] : fields) {
    const auto* value = json_member(*installed, name);
    if (!value || !value->is_string()) return fail("missing " + std::string(name));
    *out = value->get<std::string>();
  }
  return config;
}

std::string google_connect_failure_text(std::string_view failure) {
  std::string text(failure);
  const auto sentence = [&text](std::string_view advice) {
    if (!text.ends_with('.')) text += '.';
    text += ' ';
    text += advice;
    return text;
  };
  if (failure.starts_with("Invalid google.json: ") || failure.starts_with("missing client_") ||
      failure == "missing auth_uri" || failure == "missing token_uri") {
    return sentence("The Google client of TAVRIN_GOOGLE_CLIENT_CONFIG is not one Tavrin can use: set it to the JSON "
                    "of an OAuth client of the \"Desktop app\" type (its \"installed\" object with client_id, "
                    "client_secret, auth_uri and token_uri), then restart Tavrin.");
  }
  if (failure == "Token exchange error: invalid_client" || failure == "Token exchange error: unauthorized_client") {
    return sentence("Google refused the client of TAVRIN_GOOGLE_CLIENT_CONFIG: check its client_id and "
                    "client_secret against Google Cloud's Credentials page, then restart Tavrin and connect again.");
  }
  if (failure.starts_with("Token exchange error: ")) {
    return sentence("Connect again; if it keeps failing, check the Google client of TAVRIN_GOOGLE_CLIENT_CONFIG.");
  }
  if (failure == "Timed out waiting for browser sign-in") {
    return sentence("The sign-in page was not finished within 5 minutes: connect again and complete it in the browser "
                    "that opens.");
  }
  if (failure.starts_with("Failed to open browser: ")) {
    return sentence("Set BROWSER to your web browser's command (or set a default browser for the desktop), then "
                    "connect again.");
  }
  return text;
}

std::string google_authorization_url(const GoogleClientConfig& config, std::string_view redirect_uri,
                                     GoogleService service, std::string_view challenge, std::string_view state) {
  const std::string scope = std::string(google_bundle_scope(service)) + " openid email";
  return config.auth_uri + "?client_id=" + form_encode(config.client_id) + "&redirect_uri=" +
         form_encode(redirect_uri) + "&response_type=code&scope=" + form_encode(scope) +
         "&access_type=offline&prompt=consent&code_challenge=" + form_encode(challenge) +
         "&code_challenge_method=S256&state=" + form_encode(state);
}

Status require_granted_scope(GoogleService service, const std::optional<std::string>& granted) {
  if (!granted)
    return fail("Google did not report the granted permissions. Reconnect " + std::string(google_service_name(service)) +
                " in Settings > Integrations and select the requested permissions on Google's consent screen.");
  GoogleToken probe;
  probe.granted_scopes = granted;
  return check_google_scope_granted(probe, service);
}

Task<Result<GoogleToken>> authorize_google_service(const GoogleAccountServices& services, GoogleService service) {
  TAVRIN_CO_ASSIGN_OR_RETURN(GoogleClientConfig config, parse_google_client_config(services.client_config_text));
  TAVRIN_CO_ASSIGN_OR_RETURN(RedirectListener listener, services.bind_redirect_listener(co_await boost::asio::this_coro::executor));
  const std::string redirect_uri = "http://localhost:" + std::to_string(listener.port);
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string verifier, new_code_verifier());
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string state, random_url_token(32));
  const std::string url =
      google_authorization_url(config, redirect_uri, service, pkce_challenge(verifier), state);
  // The opener may take its few seconds (a browser that stays in the foreground): off the runtime's threads.
  auto opening = [&services, &url] { return services.open_in_browser(url); };
  TAVRIN_CO_RETURN_IF_ERROR(co_await run_blocking(std::move(opening)));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string code, co_await listener.wait(redirect_uri, state));

  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClient client, services.build_https_client(kTokenExchangeTimeout));
  HttpClientRequest request("POST", config.token_uri);
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_encode_secret({{"code", code},
                                     {"client_id", config.client_id},
                                     {"client_secret", config.client_secret},
                                     {"redirect_uri", redirect_uri},
                                     {"grant_type", "authorization_code"},
                                     {"code_verifier", verifier}});
  request.secret_body = true;
  wipe_string(code);
  TAVRIN_CO_ASSIGN_OR_RETURN(auto reply, co_await services.send_service_request_json(std::move(client), std::move(request)));
  const auto& [status, answer] = reply;
  if (const auto* error = json_member(answer, "error")) co_return fail("Token exchange error: " + oauth_error_code(*error));
  if (status < 200 || status > 299) co_return fail("Token exchange failed (HTTP " + std::to_string(status) + ")");

  std::optional<std::string> granted;
  if (const auto* scope = json_member(answer, "scope"); scope && scope->is_string()) granted = scope->get<std::string>();
  TAVRIN_CO_RETURN_IF_ERROR(require_granted_scope(service, granted));
  const auto* access = json_member(answer, "access_token");
  if (!is_filled_answer_text(access)) co_return fail("Missing access_token");
  const auto* refresh = json_member(answer, "refresh_token");
  if (!is_filled_answer_text(refresh)) co_return fail("Missing refresh_token (did you approve offline access?)");
  std::uint64_t lifetime = kExchangeDefaultLifetimeSecs;
  if (const auto* expires_in = json_member(answer, "expires_in"); expires_in && expires_in->is_number_unsigned())
    lifetime = expires_in->get<std::uint64_t>();
  if (lifetime == 0) co_return fail("Google returned an already expired access token");

  GoogleToken token;
  token.access_token = access->get<std::string>();
  token.refresh_token = refresh->get<std::string>();
  TAVRIN_CO_ASSIGN_OR_RETURN(token.email, co_await fetch_account_email(services, token.access_token));
  const std::uint64_t now = services.unix_now_secs();
  if (now > std::numeric_limits<std::uint64_t>::max() - lifetime) co_return fail("Invalid token expiry");
  token.expires_at = now + lifetime;
  token.client_id = config.client_id;
  token.client_secret = config.client_secret;
  token.granted_scopes = std::move(granted);
  co_return token;
}

nlohmann::ordered_json google_service_status_event(std::string_view service, std::string_view status,
                                                   std::optional<std::string> email,
                                                   std::optional<std::string> message) {
  nlohmann::ordered_json event;
  event["service"] = service;
  event["status"] = status;
  event["email"] = email ? nlohmann::ordered_json(*email) : nlohmann::ordered_json(nullptr);
  event["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
  return event;
}

Task<Result<nlohmann::ordered_json>> connect_google(const GoogleAccountServices& services, std::string service_argument,
                                                    GoogleStatusEmitter emit) {
  TAVRIN_CO_ASSIGN_OR_RETURN(GoogleService service, parse_google_service(service_argument));
  emit(google_service_status_event(service_argument, "connecting", std::nullopt, "Opening Google sign-in..."));
  auto stored = co_await [&]() -> Task<Result<GoogleToken>> {
    TAVRIN_CO_ASSIGN_OR_RETURN(GoogleToken token, co_await authorize_google_service(services, service));
    auto lock = co_await services.google_token_lock(service).lock();
    TAVRIN_CO_RETURN_IF_ERROR(co_await save_google_token(services, service, token));
    if (services.reconcile_radar_accounts) co_await services.reconcile_radar_accounts(service);
    co_return token;
  }();
  if (!stored) {
    emit(google_service_status_event(service_argument, "error", std::nullopt, std::string(stored.error().what())));
    co_return fail(stored.error());
  }
  services.invalidate_google_status();
  emit(google_service_status_event(service_argument, "connected", stored->email, std::nullopt));
  nlohmann::ordered_json reply;
  reply["email"] = stored->email;
  reply["service"] = service_argument;
  reply["status"] = "connected";
  co_return reply;
}

Task<Status> disconnect_google(const GoogleAccountServices& services, std::string service_argument,
                               GoogleStatusEmitter emit) {
  TAVRIN_CO_ASSIGN_OR_RETURN(GoogleService service, parse_google_service(service_argument));
  // Held until the event is out, so no store or refresh slips in between the delete and the event.
  auto lock = co_await services.google_token_lock(service).lock();
  TAVRIN_CO_RETURN_IF_ERROR(co_await delete_google_token(services, service));
  services.invalidate_google_status();
  if (services.reconcile_radar_accounts) co_await services.reconcile_radar_accounts(service);
  emit(google_service_status_event(service_argument, "disconnected", std::nullopt, std::nullopt));
  co_return Status{};
}

}  // namespace tavrin::integrations::google
