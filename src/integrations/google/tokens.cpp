#include "integrations/google/tokens.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "database/record_fields.hpp"
#include "integrations/google/services.hpp"

namespace tavrin::integrations::google {
namespace {

constexpr JsonField kTokenFields[] = {
    {"refresh_token", JsonFieldType::string, true}, {"access_token", JsonFieldType::string, true},
    {"expires_at", JsonFieldType::u64, true},       {"email", JsonFieldType::string, true},
    {"client_id", JsonFieldType::string, true},     {"client_secret", JsonFieldType::string, true},
    {"granted_scopes", JsonFieldType::optional_string},
};

constexpr std::string_view kAsciiSpace = " \t\n\f\r";
constexpr std::uint64_t kExpiryMarginSecs = 60;
constexpr std::uint64_t kDefaultLifetimeSecs = 3600;
constexpr auto kRefreshTimeout = std::chrono::seconds(15);

// A JSON text that is not empty or white space only (Unicode white space, as the connect flow reads its answer).
bool is_filled_text(const nlohmann::json& value) {
  return value.is_string() && !trim_unicode_space(value.get_ref<const std::string&>()).empty();
}

}  // namespace

Result<GoogleToken> read_google_token_json(std::string_view text) {
  auto document = parse_ordered_json_strict(text);
  // The parser's message quotes the text it read last: here that would be part of a token.
  if (!document) return fail("Google token JSON is malformed", document.error().code());
  // Nor may a member's value reach the error: a wrong-typed member may still be a token.
  TAVRIN_RETURN_IF_ERROR(check_json_record(*document, "struct GoogleToken", kTokenFields, JsonValues::withheld));
  GoogleToken token;
  token.refresh_token = (*document)["refresh_token"].get<std::string>();
  token.access_token = (*document)["access_token"].get<std::string>();
  token.expires_at = (*document)["expires_at"].get<std::uint64_t>();
  token.email = (*document)["email"].get<std::string>();
  token.client_id = (*document)["client_id"].get<std::string>();
  token.client_secret = (*document)["client_secret"].get<std::string>();
  if (auto scopes = document->find("granted_scopes"); scopes != document->end() && !scopes->is_null())
    token.granted_scopes = scopes->get<std::string>();
  return token;
}

Result<std::string> write_google_token_json(const GoogleToken& token) {
  nlohmann::ordered_json out = database::record_json(
      token, TAVRIN_RECORD_FIELDS(refresh_token, access_token, expires_at, email, client_id, client_secret),
      database::RecordKeys::member_name);
  if (token.granted_scopes) out["granted_scopes"] = *token.granted_scopes;
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

std::string google_token_key(GoogleService service) { return "auth.google." + std::string(google_service_name(service)); }

bool google_token_needs_refresh(const GoogleToken& token, std::uint64_t now_secs) {
  if (now_secs > std::numeric_limits<std::uint64_t>::max() - kExpiryMarginSecs) return true;
  return token.expires_at <= now_secs + kExpiryMarginSecs;
}

GoogleScopeState google_scope_state(const GoogleToken& token, GoogleService service) {
  if (!token.granted_scopes) return GoogleScopeState::unknown;
  std::string_view rest = *token.granted_scopes;
  const std::string_view wanted = google_bundle_scope(service);
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(kAsciiSpace);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(kAsciiSpace);
    if (rest.substr(0, end) == wanted) return GoogleScopeState::granted;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return GoogleScopeState::missing;
}

Status check_google_scope_granted(const GoogleToken& token, GoogleService service) {
  // Records written before scopes were kept are used as they are.
  if (google_scope_state(token, service) != GoogleScopeState::missing) return {};
  return fail(missing_scope_message(service));
}

void note_google_account_change(GoogleServiceGenerations& generations, GoogleService service,
                                const Result<std::optional<GoogleToken>>& previous,
                                const std::optional<std::string>& new_email) {
  bool changed = false;
  if (!previous) {
    changed = true;  // unreadable: whatever was there may have been another account
  } else if (!*previous) {
    changed = new_email.has_value();
  } else {
    changed = !new_email || (*previous)->email != *new_email;
  }
  if (changed) generations.bump(service);
}

std::string oauth_error_code(const nlohmann::json& value) {
  static constexpr std::string_view kKnown[] = {"invalid_grant",       "invalid_scope",         "access_denied",
                                                "invalid_client",      "invalid_request",       "unauthorized_client",
                                                "redirect_uri_mismatch", "unsupported_grant_type"};
  if (value.is_string())
    for (std::string_view code : kKnown)
      if (value.get_ref<const std::string&>() == code) return std::string(code);
  return "unknown";
}

Result<GoogleToken> apply_token_refresh(const GoogleToken& previous, const nlohmann::json& answer,
                                                 std::uint64_t now_secs) {
  auto member = [&](const char* name) -> const nlohmann::json* {
    if (!answer.is_object()) return nullptr;
    auto found = answer.find(name);
    return found == answer.end() ? nullptr : &*found;
  };
  if (const auto* error = member("error")) return fail("Token refresh failed: " + oauth_error_code(*error));
  const auto* access = member("access_token");
  if (!access || !is_filled_text(*access)) return fail("Missing access_token in refresh response");

  std::uint64_t lifetime = kDefaultLifetimeSecs;
  if (const auto* expires_in = member("expires_in"); expires_in && expires_in->is_number_unsigned()) {
    lifetime = expires_in->get<std::uint64_t>();
    if (lifetime == 0) return fail("Google returned an already expired access token");
  }
  GoogleToken next = previous;
  next.access_token = access->get<std::string>();
  if (const auto* refresh = member("refresh_token")) {
    if (!is_filled_text(*refresh)) return fail("Invalid refresh_token in refresh response");
    next.refresh_token = refresh->get<std::string>();
  }
  if (const auto* scope = member("scope")) {
    if (!scope->is_string()) return fail("Invalid scope in refresh response");
    next.granted_scopes = scope->get<std::string>();
  }
  if (now_secs > std::numeric_limits<std::uint64_t>::max() - lifetime) return fail("Invalid token expiry");
  next.expires_at = now_secs + lifetime;
  return next;
}

Task<Result<std::optional<GoogleToken>>> load_google_token(const GoogleAccountServices& services,
                                                         GoogleService service) {
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                             co_await services.secrets->read_secret(google_token_key(service)));
  if (!stored) co_return std::optional<GoogleToken>();
  auto token = read_google_token_json(*stored);
  if (!token)
    co_return fail("Invalid stored Google token for " + std::string(google_service_name(service)) + ": " +
                   token.error().what());
  co_return std::optional<GoogleToken>(std::move(*token));
}

Task<Status> save_google_token(const GoogleAccountServices& services, GoogleService service, const GoogleToken& token) {
  auto before = co_await load_google_token(services, service);
  auto text = write_google_token_json(token);
  if (!text) co_return fail("Failed to serialize token: " + std::string(text.error().what()));
  TAVRIN_CO_RETURN_IF_ERROR(co_await services.secrets->set_secret(google_token_key(service), std::move(*text)));
  note_google_account_change(services.state->generations, service, before, token.email);
  services.invalidate_google_status();
  co_return Status{};
}

Task<Status> delete_google_token(const GoogleAccountServices& services, GoogleService service) {
  auto before = co_await load_google_token(services, service);
  TAVRIN_CO_RETURN_IF_ERROR(co_await services.secrets->remove_secret(google_token_key(service)));
  note_google_account_change(services.state->generations, service, before, std::nullopt);
  co_return Status{};
}

Task<Result<GoogleToken>> refresh_google_token(const GoogleAccountServices& services, GoogleService service,
                                               const GoogleToken& current) {
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClient client, services.build_https_client(kRefreshTimeout));
  HttpClientRequest request("POST", services.token_url);
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_encode_secret({{"client_id", current.client_id},
                                     {"client_secret", current.client_secret},
                                     {"refresh_token", current.refresh_token},
                                     {"grant_type", "refresh_token"}});
  request.secret_body = true;
  TAVRIN_CO_ASSIGN_OR_RETURN(auto reply, co_await services.send_service_request_json(std::move(client), std::move(request)));
  const auto& [status, answer] = reply;
  const bool has_error = answer.is_object() && answer.contains("error");
  if ((status < 200 || status > 299) && !has_error)
    co_return fail("Token refresh failed (HTTP " + std::to_string(status) + ")");
  TAVRIN_CO_ASSIGN_OR_RETURN(GoogleToken next, apply_token_refresh(current, answer, services.unix_now_secs()));
  TAVRIN_CO_RETURN_IF_ERROR(co_await save_google_token(services, service, next));
  co_return next;
}

Task<Result<std::string>> google_access_token(const GoogleAccountServices& services, GoogleService service) {
  auto lock = co_await services.google_token_lock(service).lock();
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<GoogleToken> stored, co_await load_google_token(services, service));
  if (!stored) co_return fail(std::string(google_service_name(service)) + " is not connected");
  TAVRIN_CO_RETURN_IF_ERROR(check_google_scope_granted(*stored, service));
  GoogleToken token = std::move(*stored);
  if (google_token_needs_refresh(token, services.unix_now_secs())) {
    TAVRIN_CO_ASSIGN_OR_RETURN(token, co_await refresh_google_token(services, service, token));
    TAVRIN_CO_RETURN_IF_ERROR(check_google_scope_granted(token, service));
  }
  co_return token.access_token;
}

}  // namespace tavrin::integrations::google
