#include "integrations/managed/token_source.hpp"

#include "core/ascii.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "integrations/managed/wire_records.hpp"

namespace tavrin::integrations::managed {

namespace {

using nlohmann::json;
using Form = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kRefusedRefresh = "Token refresh not possible, re-authorization required.";

Error authorization_required(std::string text) {
  return Error(std::move(text), std::string(kAuthorizationRequiredCode));
}

bool lists(const json& methods, std::string_view name) {
  if (!methods.is_array()) return false;
  for (const json& method : methods) {
    if (method.is_string() && method.get<std::string>() == name) return true;
  }
  return false;
}

Task<Result<TokenResponse>> send_token_request(const HttpClient& http, HttpClientRequest request) {
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpBodyStream stream, co_await http.open(std::move(request)));
  std::string body;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return fail(chunk.error().what());
    if (!*chunk) break;
    if (body.size() + (*chunk)->size() > kMaxOAuthResponseBytes) co_return fail("OAuth response is too large");
    body += **chunk;
  }
  std::optional<std::string> type;
  if (auto value = stream.headers().get("content-type")) type = std::string(*value);
  co_return read_token_endpoint_answer(stream.status(), type, std::move(body));
}

}  // namespace

void add_client_authentication(const TokenEndpoint& endpoint, const std::string& client_id,
                               const std::optional<std::string>& secret, Form& form, HttpClientRequest& request) {
  const bool post = lists(endpoint.auth_methods_supported, "client_secret_post") &&
                    !lists(endpoint.auth_methods_supported, "client_secret_basic");
  if (secret && !post) {
    const std::string pair = form_encode(client_id) + ":" + form_encode(*secret);
    request.set_header("Authorization", "Basic " + base64_encode(byte_view(pair)), HeaderValue::sensitive);
    return;
  }
  form.emplace_back("client_id", client_id);
  if (secret) form.emplace_back("client_secret", *secret);
}

Result<TokenResponse> read_token_endpoint_answer(int status, const std::optional<std::string>& content_type,
                                                 std::string body) {
  AdaptedAnswer adapted = adapt_authorization_answer(status, std::move(body));
  if (adapted.status == 200) {
    if (content_type && !ascii_lower(*content_type).starts_with("application/json")) {
      return fail("server returned a non-JSON token response");
    }
    if (adapted.body.empty()) return fail("server returned empty response body");
    return read_token_response(adapted.body);
  }
  if (adapted.body.empty()) return fail("server returned empty error response");
  auto error = parse_json(adapted.body);
  if (!error || !error->is_object() || !(*error)["error"].is_string()) {
    return fail("server returned HTTP " + std::to_string(adapted.status) + " without an OAuth error");
  }
  const std::string code = (*error)["error"].get<std::string>();
  std::string text = "Server returned error response: " + code;
  if ((*error)["error_description"].is_string()) text += ": " + (*error)["error_description"].get<std::string>();
  return fail(std::move(text), code);
}

Task<Result<TokenResponse>> exchange_authorization_code(const HttpClient& http, const TokenEndpoint& endpoint,
                                                        const std::string& client_id,
                                                        const std::optional<std::string>& secret, std::string code,
                                                        std::string redirect_uri, std::string verifier) {
  HttpClientRequest request("POST", endpoint.url);
  request.set_header("Accept", "application/json");
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  Form form{{"grant_type", "authorization_code"}, {"code", std::move(code)}, {"code_verifier", std::move(verifier)}};
  add_client_authentication(endpoint, client_id, secret, form, request);
  form.emplace_back("redirect_uri", std::move(redirect_uri));
  form.emplace_back("resource", endpoint.resource);
  request.body = form_encode(form);
  co_return co_await send_token_request(http, std::move(request));
}

OAuthTokenSource::OAuthTokenSource(OAuthCredential credential, TokenEndpoint endpoint, HttpClient http,
                                   std::shared_ptr<const Clock> clock, std::vector<std::string> requested_scopes,
                                   Persist persist, std::optional<SavedGrant> saved)
    : client_id_(credential.credentials.client_id),
      client_secret_(credential.client_secret),
      endpoint_(std::move(endpoint)),
      http_(std::move(http)),
      clock_(std::move(clock)),
      requested_scopes_(std::move(requested_scopes)),
      persist_(std::move(persist)),
      credential_(std::move(credential)),
      saved_(std::move(saved)) {}

void OAuthTokenSource::read_through(SavedGrant saved) { saved_.set(std::move(saved)); }

OAuthCredential OAuthTokenSource::current() const { return credential_.get(); }

Result<std::optional<OAuthCredential>> OAuthTokenSource::load_grant() const {
  const std::optional<SavedGrant> saved = saved_.get();
  if (!saved) return std::optional<OAuthCredential>(credential_.get());
  auto loaded = saved->load();
  // The connection's own reason (disconnected, removed) stays inside.
  if (!loaded) return fail("Integration credentials are no longer available");
  return std::move(*loaded);
}

Task<Result<std::string>> OAuthTokenSource::token() {
  AsyncMutex::Lock one_at_a_time = co_await refresh_lock_.lock();
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<OAuthCredential> held, load_grant());
  if (!held || !held->credentials.token_response) {
    co_return std::unexpected(authorization_required("Integration authorization is required."));
  }
  const OAuthCredentials& grant = held->credentials;
  if (grant.token_received_at && grant.token_response->expires_in) {
    const std::uint64_t now = unix_seconds(clock_->system_now());
    const std::uint64_t elapsed = now > *grant.token_received_at ? now - *grant.token_received_at : 0;
    const std::uint64_t lifetime = *grant.token_response->expires_in;
    const std::uint64_t remaining = lifetime > elapsed ? lifetime - elapsed : 0;
    if (remaining < 30) co_return co_await refresh_locked();
  }
  co_return grant.token_response->access_token;
}

Task<Result<std::string>> OAuthTokenSource::renew(std::string rejected) {
  AsyncMutex::Lock one_at_a_time = co_await refresh_lock_.lock();
  // Another request may have renewed it meanwhile: that token is the answer.
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<OAuthCredential> held, load_grant());
  if (held && held->credentials.token_response && held->credentials.token_response->access_token != rejected) {
    co_return held->credentials.token_response->access_token;
  }
  co_return co_await refresh_locked();
}

Task<Result<std::string>> OAuthTokenSource::refresh_locked() {
  if (client_id_.empty()) co_return fail("OAuth client not configured");
  // Every session of the connection renews under one lock and reads the grant again once it holds it, so
  // that a grant another session just renewed is not renewed twice with a spent refresh token.
  const std::shared_ptr<AsyncMutex> connection_lock = saved_.with(
      [](const std::optional<SavedGrant>& saved) { return saved ? saved->refresh_lock : nullptr; });
  AsyncMutex::Lock one_refresh;
  if (connection_lock) one_refresh = co_await connection_lock->lock();
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<OAuthCredential> loaded, load_grant());
  if (!loaded || loaded->credentials.client_id != client_id_) {
    // None, or a grant of another client (the connection was connected again meanwhile).
    co_return std::unexpected(authorization_required("Integration authorization is required."));
  }
  OAuthCredential held = std::move(*loaded);
  held.client_secret = client_secret_;
  const OAuthCredentials& grant = held.credentials;
  if (!grant.token_response || !grant.token_response->refresh_token) {
    co_return std::unexpected(authorization_required("Integration authorization is required."));
  }
  const std::vector<std::string>& scopes = grant.granted_scopes.empty() ? requested_scopes_ : grant.granted_scopes;
  HttpClientRequest request("POST", endpoint_.url);
  request.set_header("Accept", "application/json");
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  Form form{{"grant_type", "refresh_token"}, {"refresh_token", *grant.token_response->refresh_token}};
  if (!scopes.empty()) form.emplace_back("scope", join_scopes(scopes, " "));
  add_client_authentication(endpoint_, client_id_, client_secret_, form, request);
  form.emplace_back("resource", endpoint_.resource);
  request.body = form_encode(form);
  auto sending = send_token_request(http_, std::move(request));
  auto answered = co_await std::move(sending);
  if (!answered) {
    if (answered.error().code() == "invalid_grant") {
      co_return std::unexpected(authorization_required(std::string(kRefusedRefresh)));
    }
    co_return std::unexpected(std::move(answered).error());
  }
  OAuthCredential renewed = held;
  TokenResponse response = std::move(*answered);
  if (!response.refresh_token) response.refresh_token = grant.token_response->refresh_token;
  if (response.scope) {
    renewed.credentials.granted_scopes = *response.scope;
  } else if (renewed.credentials.granted_scopes.empty()) {
    renewed.credentials.granted_scopes = requested_scopes_;
  }
  renewed.credentials.token_response = std::move(response);
  renewed.credentials.token_received_at = unix_seconds(clock_->system_now());
  renewed.credentials.issuer = endpoint_.issuer;
  auto persisting = persist_(renewed);
  if (Status persisted = co_await std::move(persisting); !persisted) co_return fail("Could not save integration credentials");
  std::string token = renewed.credentials.token_response->access_token;
  credential_.set(std::move(renewed));
  co_return token;
}

}  // namespace tavrin::integrations::managed
