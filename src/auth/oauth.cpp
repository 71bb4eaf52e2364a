#include "auth/oauth.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_startup.hpp"
#include "analytics/analytics.hpp"
#include "accounts/credential_owner.hpp"
#include "accounts/personal_credential.hpp"
#include "auth/deep_link.hpp"
#include "auth/dpop/proof.hpp"
#include "auth/personal/key.hpp"
#include "auth/personal/logout.hpp"
#include "auth/personal/retirement.hpp"
#include "auth/personal/session.hpp"
#include "auth/personal/transport.hpp"
#include "auth/personal_credential.hpp"
#include "auth/personal_enrollment.hpp"
#include "auth/sign_in_settings.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/secret_wipe.hpp"
#include "database/storage/sealed_file.hpp"
#include "database/storage/private_storage.hpp"
#include "platform/account_context.hpp"
#include "platform/known_folders.hpp"
#include "platform/opener.hpp"

namespace tavrin::auth {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using personal::Key;

constexpr std::string_view kStatePrefix = "desktop:tavrin:";

// ---- the in-memory records ----

void end_code_record(CodeCallback& record, std::string_view outcome) {
  record_sign_in_outcome(record.reporting, outcome);
  personal::retire_device_key(record.key, record.key_store ? *record.key_store : personal::platform_key_store(),
                              record.analytics.get());
}

}  // namespace

bool sign_in_expired(std::uint64_t since, std::uint64_t now) noexcept {
  return (now > since ? now - since : 0) >= kSignInLifetimeSecs;
}

// ---- PendingOAuth -----------------------------------------------------------------------------------

PendingOAuth::~PendingOAuth() {
  wipe_string(state);
  wipe_string(code_verifier);
}

CodeCallback::~CodeCallback() {
  wipe_string(code);
  wipe_string(code_verifier);
  wipe_string(state);
}

ErrorCallback::~ErrorCallback() { wipe_string(state); }

CodeCallback& CodeCallback::operator=(CodeCallback&& other) noexcept {
  if (this == &other) return *this;
  wipe_string(code);
  wipe_string(code_verifier);
  wipe_string(state);
  analytics_consent = other.analytics_consent;
  analytics_consent_epoch = other.analytics_consent_epoch;
  attempt_epoch = other.attempt_epoch;
  key = std::move(other.key);
  code = std::move(other.code);
  code_verifier = std::move(other.code_verifier);
  reporting = std::move(other.reporting);
  state = std::move(other.state);
  provider = other.provider;
  received_at = other.received_at;
  analytics = std::move(other.analytics);
  key_store = std::move(other.key_store);
  return *this;
}

std::string serialize_pending_sign_in(const PendingOAuth& attempt) {
  ordered_json out = ordered_json::object();
  // Without a reporting context the member is left out; the key and the epoch are written as null.
  if (attempt.reporting) write_attempt_json(*attempt.reporting, out["reporting"]);
  if (attempt.key) {
    write_key_json(*attempt.key, out["key"]);
  } else {
    out["key"] = nullptr;
  }
  out["provider"] = provider_text(attempt.provider);
  out["state"] = attempt.state;
  out["code_verifier"] = attempt.code_verifier;
  out["created_at"] = attempt.created_at;
  out["analytics_consent_epoch"] =
      attempt.analytics_consent_epoch ? ordered_json(*attempt.analytics_consent_epoch) : ordered_json(nullptr);
  std::string text = out.dump();
  wipe_json_texts(out);
  return text;
}

Result<PendingOAuth> parse_pending_sign_in(std::string_view text) {
  auto parsed = parse_ordered_json_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  ordered_json& value = *parsed;
  auto result = [&]() -> Result<PendingOAuth> {
    if (!value.is_object()) return fail("invalid type, expected struct PendingOAuth");
    PendingOAuth attempt;
    for (const char* required : {"provider", "state", "code_verifier", "created_at"}) {
      if (!value.contains(required)) return fail(std::string("missing field `") + required + "`");
    }
    if (auto it = value.find("reporting"); it != value.end() && !it->is_null()) {
      TAVRIN_ASSIGN_OR_RETURN(attempt.reporting, read_attempt_json(*it));
    }
    if (auto it = value.find("key"); it != value.end() && !it->is_null()) {
      TAVRIN_ASSIGN_OR_RETURN(attempt.key, personal::read_key_json(*it));
    }
    const auto& provider = value["provider"];
    if (!provider.is_string()) return fail("invalid type, expected a string");
    auto known = parse_provider(provider.get_ref<const std::string&>());
    if (!known) return fail("unknown variant, expected one of `google`, `microsoft`");
    attempt.provider = *known;
    if (!value["state"].is_string() || !value["code_verifier"].is_string()) return fail("invalid type, expected a string");
    attempt.state = value["state"].get<std::string>();
    attempt.code_verifier = value["code_verifier"].get<std::string>();
    if (!value["created_at"].is_number_unsigned()) return fail("invalid type, expected u64");
    attempt.created_at = value["created_at"].get<std::uint64_t>();
    if (auto it = value.find("analytics_consent_epoch"); it != value.end() && !it->is_null()) {
      if (!it->is_number_unsigned()) return fail("invalid type, expected u64");
      attempt.analytics_consent_epoch = it->get<std::uint64_t>();
    }
    return attempt;
  }();
  wipe_json_texts(value);
  return result;
}

Result<std::string> new_sign_in_state() {
  TAVRIN_ASSIGN_OR_RETURN(std::string token, random_url_token(24));
  std::string state = std::string(kStatePrefix) + token;
  wipe_string(token);
  return state;
}

Result<fs::path> pending_sign_in_path() {
  auto root = platform::app_data_root();
  if (!root) return fail(std::string(kNoAppDirectoryText));
  return *root / "oauth-pending.json";
}

Result<std::optional<PendingOAuth>> load_pending_sign_in(const fs::path& path) {
  auto content = read_state_file(path);
  if (!content) {
    if (is_not_found(content.error())) return std::optional<PendingOAuth>();
    return fail(std::string(personal::kKeyStoreLockedText));
  }
  if (!std::string_view(*content).starts_with(database::storage::kEncryptedFormatPrefix)) {
    // A plain file from before sealing: sealed in place once it reads as an attempt.
    auto attempt = parse_pending_sign_in(*content);
    if (!attempt) {
      wipe_string(*content);
      return std::optional<PendingOAuth>();
    }
    Status sealed = database::storage::write_sealed_file(path, byte_view(*content));
    wipe_string(*content);
    if (!sealed) return std::unexpected(std::move(sealed).error());
    return std::optional<PendingOAuth>(std::move(*attempt));
  }
  auto opened = database::storage::unseal_file_bytes(path, byte_view(*content));
  wipe_string(*content);
  if (!opened) return fail(std::string(personal::kKeyStoreLockedText));
  auto attempt = parse_pending_sign_in(opened->as_string_view());
  if (!attempt) return std::optional<PendingOAuth>();
  return std::optional<PendingOAuth>(std::move(*attempt));
}

Result<std::optional<PendingOAuth>> load_pending_sign_in(const fs::path& path, const AuthServices& services) {
  TAVRIN_ASSIGN_OR_RETURN(auto attempt, load_pending_sign_in(path));
  if (attempt && attempt->reporting) attempt->reporting->reports_to = services.analytics;
  return attempt;
}

Status consume_pending_sign_in(const fs::path& path, const PendingOAuth& expected) {
  TAVRIN_ASSIGN_OR_RETURN(auto current, load_pending_sign_in(path));
  if (!current || !(*current == expected)) return fail(std::string(kSignInChangedText));
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<std::string> sign_in_authorization_url(const PendingOAuth& attempt, const AuthServices& services) {
  const std::string challenge = pkce_challenge(attempt.code_verifier);
  TAVRIN_ASSIGN_OR_RETURN(std::string origin, personal::maker_api_url("/auth/v2", services.maker_api_base));
  TAVRIN_ASSIGN_OR_RETURN(std::string base, checked_auth_origin(std::move(origin)));
  base += "/" + std::string(provider_text(attempt.provider)) + "/desktop";
  if (!attempt.key) return fail(std::string(kRestartSignInText));
  auto key = std::make_shared<const Key>(*attempt.key);
  TAVRIN_ASSIGN_OR_RETURN(dpop::DpopSigner signer, dpop::dpop_signer_from_key(std::move(key), {}, services.analytics));
  const bool consent = attempt.analytics_consent_epoch.has_value() && attempt.provider == OAuthProvider::google;
  return base + "?" +
         form_encode({{"dpop_jkt", dpop::jwk_thumbprint(signer.jwk)},
                      {"state", attempt.state},
                      {"code_challenge", challenge},
                      {"code_challenge_method", "S256"},
                      {"analytics_consent", consent ? "true" : "false"}});
}

// ---- The in-memory sign-in state ---------------------------------------------------------------------------

std::shared_ptr<SignInStateCell> new_sign_in_state_cell() { return std::make_shared<SignInStateCell>(); }

void fail_sign_in_attempt(ReceivedCallback callback, std::string_view outcome) {
  if (auto* error = std::get_if<ErrorCallback>(&callback)) {
    record_sign_in_outcome(error->reporting, provider_outcome(error->error_code));
    return;
  }
  discard_pending_sign_in(std::move(std::get<CodeCallback>(callback)), outcome);
}

void discard_pending_sign_in(CodeCallback record, std::string_view outcome) { end_code_record(record, outcome); }

void supersede_sign_in_state(SignInState& state, std::string_view outcome) {
  if (auto received = std::exchange(state.received, std::nullopt)) fail_sign_in_attempt(std::move(*received), outcome);
  if (auto validated = std::exchange(state.validated, std::nullopt)) discard_pending_sign_in(std::move(*validated), outcome);
}

namespace {

std::uint64_t received_time(const ReceivedCallback& callback) {
  return std::visit([](const auto& record) { return record.received_at; }, callback);
}

const std::string& received_state(const ReceivedCallback& callback) {
  return std::visit([](const auto& record) -> const std::string& { return record.state; }, callback);
}

}  // namespace

void expire_sign_in_entries(SignInState& state, std::uint64_t now) {
  if (state.received && sign_in_expired(received_time(*state.received), now)) {
    fail_sign_in_attempt(std::move(*std::exchange(state.received, std::nullopt)), "expired");
  }
  if (state.validated && sign_in_expired(state.validated->received_at, now)) {
    discard_pending_sign_in(std::move(*std::exchange(state.validated, std::nullopt)), "expired");
  }
}

std::optional<ordered_json> take_received_callback(SignInState& state, std::uint64_t now) {
  expire_sign_in_entries(state, now);
  auto received = std::exchange(state.received, std::nullopt);
  if (!received) return std::nullopt;
  ordered_json out = ordered_json::object();
  if (auto* error = std::get_if<ErrorCallback>(&*received)) {
    record_sign_in_outcome(error->reporting, provider_outcome(error->error_code));
    out["kind"] = "error";
    out["provider"] = provider_text(error->provider);
    out["state"] = error->state;
    out["message"] = error->error_code;
    return out;
  }
  auto& code = std::get<CodeCallback>(*received);
  out["kind"] = "code";
  out["provider"] = provider_text(code.provider);
  out["state"] = code.state;
  // A newer code callback replaces a validated one without an outcome: its key is left to the clean-up.
  state.validated = std::move(code);
  return out;
}

Status abandon_sign_in_attempt(SignInState& state, const fs::path& path, std::string_view state_value,
                               std::string_view outcome, const AuthServices& services) {
  if (state.validated && state.validated->state == state_value) {
    discard_pending_sign_in(std::move(*std::exchange(state.validated, std::nullopt)), outcome);
  }
  if (state.received && received_state(*state.received) == state_value) {
    fail_sign_in_attempt(std::move(*std::exchange(state.received, std::nullopt)), outcome);
  }
  TAVRIN_ASSIGN_OR_RETURN(auto attempt, load_pending_sign_in(path, services));
  if (!attempt || attempt->state != state_value) return {};
  TAVRIN_RETURN_IF_ERROR(consume_pending_sign_in(path, *attempt));
  record_sign_in_outcome(attempt->reporting, outcome);
  if (attempt->key) personal::retire_device_key(*attempt->key, auth_key_store(services), services.analytics.get());
  return {};
}

// ---- Callback links ------------------------------------------------------------------------------------------

Result<std::optional<ParsedCallback>> parse_sign_in_callback(std::string_view url,
                                                             const std::optional<ExpectedAttempt>& expected) {
  if (!is_sign_in_callback_url(url)) return std::optional<ParsedCallback>();
  // The query ends at the fragment; a "?" inside the fragment starts nothing.
  std::string_view query;
  if (const std::size_t q = url.find_first_of("?#"); q != std::string_view::npos && url[q] == '?') {
    query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
  }
  auto pairs = form_query_pairs(query);
  std::optional<std::string> code, state, error, provider;
  auto result = [&]() -> Result<std::optional<ParsedCallback>> {
    for (auto& [name, value] : pairs) {
      std::optional<std::string>* slot = name == "code"       ? &code
                                         : name == "state"    ? &state
                                         : name == "error"    ? &error
                                         : name == "provider" ? &provider
                                                              : nullptr;
      if (slot == nullptr) continue;
      if (*slot) return fail("Sign-in callback had duplicate parameters");
      *slot = value;
    }
    constexpr std::string_view kNoState = "Sign-in callback had no Tavrin desktop state";
    if (!state || state->size() < 4) return fail(std::string(kNoState));
    if (state->starts_with("web:")) return fail("Web sign-in callback delivered to the desktop app");
    if (state->size() <= 15 || !(state->starts_with(kStatePrefix) || state->starts_with("desktop:ostrel:"))) {
      return fail(std::string(kNoState));
    }
    if (!expected) return fail("No sign-in is in progress (link expired?)");
    if (*state != expected->state) return fail("Sign-in state mismatch \u2014 ignoring the callback");
    if (!provider || *provider != provider_text(expected->provider)) {
      return fail("Sign-in provider mismatch \u2014 ignoring the callback");
    }
    if (error) {
      const bool known = *error == "access_denied" || *error == "temporarily_unavailable";
      return std::optional<ParsedCallback>(ParsedCallback{true, known ? *error : "oauth_error", false});
    }
    if (!code || code->empty()) return fail("Sign-in callback had no authorization code");
    int consent_pairs = 0;
    bool consent = false;
    for (const auto& [name, value] : pairs) {
      if (name != "analytics_consent") continue;
      ++consent_pairs;
      consent = value == "true";
    }
    return std::optional<ParsedCallback>(ParsedCallback{false, *code, consent_pairs == 1 && consent});
  }();
  for (auto& [name, value] : pairs) wipe_string(value);
  if (code) wipe_string(*code);
  if (state) wipe_string(*state);
  return result;
}

Task<Result<std::optional<std::string>>> accept_sign_in_callback(std::string url, const AuthServices& services) {
  if (!is_sign_in_callback_url(url)) co_return std::optional<std::string>();
  TAVRIN_CO_ASSIGN_OR_RETURN(fs::path path, pending_sign_in_path());
  auto guard = co_await services.sign_in->lock();
  const std::uint64_t now = sign_in_now_secs(services);
  TAVRIN_CO_ASSIGN_OR_RETURN(auto attempt, load_pending_sign_in(path, services));
  if (attempt && sign_in_expired(attempt->created_at, now)) attempt.reset();
  std::optional<ExpectedAttempt> expected;
  if (attempt) expected = ExpectedAttempt{attempt->state, attempt->provider};
  TAVRIN_CO_ASSIGN_OR_RETURN(auto parsed, parse_sign_in_callback(url, expected));
  if (!parsed) co_return std::optional<std::string>();
  TAVRIN_CO_RETURN_IF_ERROR(consume_pending_sign_in(path, *attempt));
  if (parsed->is_error) {
    // The attempt's key stays on the pending list; the clean-up deletes it.
    ErrorCallback record;
    record.state = attempt->state;
    record.error_code = parsed->value;
    record.reporting = attempt->reporting;
    record.provider = attempt->provider;
    record.received_at = now;
    guard->received = std::move(record);
  } else {
    if (!attempt->key) co_return fail(std::string(kRestartSignInText));
    CodeCallback record;
    record.analytics_consent = attempt->provider == OAuthProvider::google &&
                               attempt->analytics_consent_epoch.has_value() && parsed->analytics_consent;
    record.analytics_consent_epoch = attempt->analytics_consent_epoch.value_or(0);
    record.attempt_epoch = attempt->analytics_consent_epoch;
    record.key = *attempt->key;
    record.code = std::move(parsed->value);
    record.code_verifier = attempt->code_verifier;
    record.reporting = attempt->reporting;
    record.analytics = services.analytics;
    record.key_store = services.key_store;
    record.state = attempt->state;
    record.provider = attempt->provider;
    record.received_at = now;
    guard->received = std::move(record);
  }
  wipe_string(parsed->value);
  co_return std::optional<std::string>(attempt->state);
}

// ---- Start ------------------------------------------------------------------------------------------------------

namespace {

Status open_browser(const AuthServices& services, const std::string& url) {
  if (services.open_browser) return services.open_browser(url);
  return open_url_in_browser(url, services.timings.opener_wait);
}

}  // namespace

Task<Result<std::string>> start_personal_sign_in(OAuthProvider provider, const AuthServices& services) {
  if (!accounts::is_credential_owner(services.credential_owner)) co_return fail(std::string(kOwnerRequiredText));
  // Before a device key is made for an attempt that could go nowhere.
  TAVRIN_CO_RETURN_IF_ERROR(personal::maker_api_url("/auth/v2", services.maker_api_base));
  auto credential_lock = co_await services.session->credential_lock().lock();
  TAVRIN_CO_ASSIGN_OR_RETURN(fs::path path, pending_sign_in_path());
  std::string state_value, url;
  {
    auto guard = co_await services.sign_in->lock();
    PendingOAuth attempt;
    attempt.created_at = sign_in_now_secs(services);
    attempt.provider = provider;
    const ConsentSnapshot consent = analytics_consent_snapshot(*services.analytics);
    attempt.reporting = new_sign_in_attempt(provider, services.analytics);
    auto prepared = [&]() -> Result<std::optional<PendingOAuth>> {
      TAVRIN_ASSIGN_OR_RETURN(auto previous, load_pending_sign_in(path, services));
      TAVRIN_ASSIGN_OR_RETURN(attempt.key,
                              personal::create_device_key(auth_key_store(services), services.analytics.get()));
      auto built = [&]() -> Status {
        TAVRIN_ASSIGN_OR_RETURN(attempt.state, new_sign_in_state());
        TAVRIN_ASSIGN_OR_RETURN(attempt.code_verifier, new_code_verifier());
        if (consent.consented && provider == OAuthProvider::google) {
          attempt.analytics_consent_epoch = consent.epoch;
        }
        TAVRIN_ASSIGN_OR_RETURN(url, sign_in_authorization_url(attempt, services));
        std::string text = serialize_pending_sign_in(attempt);
        Status written = database::storage::write_sealed_file(path, byte_view(text));
        wipe_string(text);
        return written;
      }();
      if (!built) {
        personal::retire_device_key(*attempt.key, auth_key_store(services), services.analytics.get());
        return std::unexpected(std::move(built).error());
      }
      return previous;
    }();
    if (!prepared) {
      record_sign_in_outcome(attempt.reporting, "start_failed");
      co_return std::unexpected(std::move(prepared).error());
    }
    if (*prepared) {
      if ((*prepared)->key) {
        personal::retire_device_key(*(*prepared)->key, auth_key_store(services), services.analytics.get());
      }
      record_sign_in_outcome((*prepared)->reporting, "superseded");
    }
    supersede_sign_in_state(*guard, "superseded");
    state_value = attempt.state;
  }
  ensure_deep_link_registration();
  // The opener may take its few seconds off the runtime's threads.
  auto opening = [&services, &url] { return open_browser(services, url); };
  Status opened = co_await run_blocking(std::move(opening));
  wipe_string(url);
  if (!opened) {
    log_warn("auth::oauth", "the browser did not open: {}", opened.error().what());
    auto guard = co_await services.sign_in->lock();
    Status abandoned = abandon_sign_in_attempt(*guard, path, state_value, "browser_failed", services);
    wipe_string(state_value);
    if (!abandoned) co_return std::unexpected(std::move(abandoned).error());
    co_return fail("Failed to open the browser for sign-in");
  }
  co_return state_value;
}

// ---- Completion --------------------------------------------------------------------------------------------------

Result<ValidatedSignIn> take_validated_sign_in(SignInState& state, std::string_view state_value,
                                               OAuthProvider provider, std::uint64_t now, bool consented,
                                               std::uint64_t consent_epoch) {
  if (!state.validated) return fail("No validated sign-in is ready to complete");
  if (state.validated->state != state_value || state.validated->provider != provider) {
    return fail("Sign-in attempt mismatch \u2014 ignoring completion");
  }
  CodeCallback record = std::move(*std::exchange(state.validated, std::nullopt));
  if (sign_in_expired(record.received_at, now)) {
    discard_pending_sign_in(std::move(record), "expired");
    return fail("Sign-in expired. Please try again");
  }
  record.analytics_consent = consented && provider == OAuthProvider::google && record.analytics_consent &&
                             record.attempt_epoch == consent_epoch;
  return record;
}

namespace {

constexpr std::string_view kPlatformLabel = "linux";
constexpr std::string_view kDeviceLabel = "Tavrin on Linux";

struct Exchanged {
  personal::User user;
  personal::Tokens tokens;
};

// Steps from the owner check to the identity check; every failure is an exchange failure.
Task<Result<Exchanged>> exchange_sign_in_code(const CodeCallback& record, std::string_view state_value,
                                              const AuthServices& services) {
  if (!accounts::is_credential_owner(services.credential_owner)) co_return fail(std::string(kOwnerRequiredText));
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClient client, auth_cloud_client(services));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string exchange,
                             personal::maker_api_url("/auth/v2/" + std::string(provider_text(record.provider)) + "/exchange",
                                                     services.maker_api_base));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string url, checked_auth_origin(std::move(exchange)));
  HttpClientRequest request("POST", url);
  ordered_json body = ordered_json::object();
  body["state"] = std::string(state_value);
  body["code"] = record.code;
  body["code_verifier"] = record.code_verifier;
  body["analytics_consent"] = record.analytics_consent;
  body["platform"] = kPlatformLabel;
  body["device_label"] = kDeviceLabel;
  try {
    request.body = body.dump();
  } catch (const std::exception&) {
    wipe_json_texts(body);
    co_return fail("Invalid enrollment request");
  }
  wipe_json_texts(body);
  request.set_header("Content-Type", "application/json");
  request.timeout = services.timings.exchange_timeout;
  TAVRIN_CO_ASSIGN_OR_RETURN(dpop::DpopSigner signer,
                             dpop::dpop_signer_from_key(std::make_shared<const Key>(record.key), services.key_store,
                                                        services.analytics));
  Task<Result<HttpBodyStream>> sending =
      personal::open_unowned_signed_request(client, std::move(request), signer, services.cloud_clock);
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response).error());
  const int status = response->status();
  if (auto text = personal::personal_cloud_status_error(status)) co_return fail(std::move(*text));
  if (status < 200 || status > 299) co_return fail("Personal sign-in failed (HTTP " + std::to_string(status) + ")");
  Task<Result<std::string>> reading = response->read_all();
  auto text = co_await std::move(reading);
  if (!text) co_return fail("Invalid personal sign-in response");
  WipedString answer(std::move(*text));
  // A member given twice refuses the answer, except where its user record lets a key repeat.
  std::vector<RepeatedKey> repeated;
  auto parsed = parse_ordered_json_noting_repeats(answer.str(), repeated);
  if (!parsed || !parsed->is_object() || !parsed->contains("user")) co_return fail("Invalid personal sign-in response");
  const std::array<std::string, 1> user_at = {"user"};
  const bool repeats_allowed = std::all_of(repeated.begin(), repeated.end(), [&](const RepeatedKey& repeat) {
    return personal::user_repeat_allowed(repeat, user_at);
  });
  auto user = personal::read_user_json((*parsed)["user"]);
  auto tokens = personal::read_session_tokens(*parsed);
  wipe_json_texts(*parsed);
  if (!repeats_allowed || !user || !tokens) co_return fail("Invalid personal sign-in response");
  if (!personal::validate_session_tokens(*tokens)) co_return fail("Invalid personal cloud session");
  if (tokens->user_id.to_string() != user->id || !tokens->revocation_handle || tokens->revocation_handle->empty()) {
    co_return fail("Invalid enrollment identity");
  }
  co_return Exchanged{std::move(*user), std::move(*tokens)};
}

// After a storage failure the new session must still end: queued for sign-out, or revoked now.
Task<Error> roll_back_storage(const personal::Credentials& cloud, Error storage_error,
                              const AuthServices& services) {
  Status queued = personal::queue_session_revocation(cloud);
  personal::retire_device_key(cloud.key, auth_key_store(services), services.analytics.get());
  if (queued) co_return storage_error;
  Task<bool> revoking = personal::send_logout_request(cloud.revocation_handle, services);
  if (co_await std::move(revoking)) co_return storage_error;
  ignore_error(personal::mark_sign_out_unconfirmed(services),
               "the queued sign-out is retried until the service confirms it; this mark only shows it is pending");
  co_return Error("personal_logout_unconfirmed");
}

Task<Status> identify_signed_in_user(std::string user_id, const AuthServices& services) {
  auto state = services.analytics->sign_in_state();
  if (!state) co_return Status{};
  if (!platform::is_valid_user_id(user_id)) co_return fail("The account service returned an invalid user ID");
  // Held to the end, so a client being shut down never takes an identity it cannot persist.
  auto flag = co_await state->shutdown_lock.lock();
  if (state->shut_down) co_return fail("analytics is shutting down");
  {
    // A different account than the one bound before starts a fresh anonymous identity.
    std::lock_guard lock(state->mutex);
    analytics::set_analytics_account(state->persisted, user_id);
  }
  analytics::persist_analytics_state(*state);
  co_return analytics::identify_analytics_account(*state);
}

Result<fs::path> sign_in_marker_path(std::string_view account) {
  if (!platform::is_valid_user_id(account)) return fail("The account service returned an invalid user ID");
  auto root = platform::app_data_root();
  if (!root) return fail("Account storage unavailable");
  return *root / "pending-personal-sign-in" / std::string(account);
}

Status write_sign_in_marker(std::string_view account) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path marker, sign_in_marker_path(account));
  return database::storage::write_private_file(marker, std::string_view("sign-in"));
}

Status remove_sign_in_marker(std::string_view account) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path marker, sign_in_marker_path(account));
  std::error_code ec;
  fs::remove(marker, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("Cannot clear sign-in state");
  return {};
}

}  // namespace

Task<Status> complete_personal_sign_in(std::string state_value, OAuthProvider provider,
                                       const AuthServices& services) {
  auto credential_lock = co_await services.session->credential_lock().lock();
  if (!accounts::is_credential_owner(services.credential_owner)) co_return fail(std::string(kOwnerRequiredText));
  std::optional<Result<CodeCallback>> taken;
  {
    auto guard = co_await services.sign_in->lock();
    const ConsentSnapshot consent = analytics_consent_snapshot(*services.analytics);
    taken.emplace(
        take_validated_sign_in(*guard, state_value, provider, sign_in_now_secs(services), consent.consented,
                               consent.epoch));
  }
  if (!*taken) co_return std::unexpected(std::move(*taken).error());
  CodeCallback record = std::move(**taken);

  Task<Result<Exchanged>> exchanging = exchange_sign_in_code(record, state_value, services);
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) {
    record_sign_in_outcome(record.reporting, "exchange_failed");
    personal::retire_device_key(record.key, auth_key_store(services), services.analytics.get());
    co_return std::unexpected(std::move(exchanged).error());
  }

  personal::Profile profile;
  profile.user = exchanged->user;
  profile.verified_at = sign_in_now_secs(services);
  personal::Credentials cloud;
  cloud.key = record.key;
  cloud.session_id = exchanged->tokens.session_id;
  cloud.refresh_token = exchanged->tokens.refresh_token;
  cloud.revocation_handle = *exchanged->tokens.revocation_handle;
  profile.cloud = cloud;
  const std::string account = profile.user.id;
  const std::string session_id = cloud.session_id.to_string();

  // Written ahead of the credential and removed once the account is current, so that a completion cut
  // short in between is settled by the next start instead of leaving a credential nobody uses.
  Status stored = write_sign_in_marker(account);
  if (stored) {
    Task<Status> storing = save_personal_enrollment(profile, services);
    stored = co_await std::move(storing);
    if (!stored) (void)remove_sign_in_marker(account);
  }
  if (!stored) {
    Task<Error> rolling_back = roll_back_storage(cloud, std::move(stored).error(), services);
    Error error = co_await std::move(rolling_back);
    record_sign_in_outcome(record.reporting, "storage_failed");
    co_return std::unexpected(std::move(error));
  }

  auto switched = [&]() -> Task<Status> {
    services.session->invalidate_credentials();
    TAVRIN_CO_ASSIGN_OR_RETURN(auto current, accounts::read_current_user());
    if (current && *current != account) {
      Task<Status> signing_out = personal::sign_out_local_account(*current, services);
      TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(signing_out));
    }
    Task<Status> cancelling = cancel_personal_sign_in(services);
    TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(cancelling));
    co_return accounts::write_current_user(account);
  };
  Task<Status> switching = switched();
  Status done = co_await std::move(switching);
  if (!done) {
    record_sign_in_outcome(record.reporting, "storage_failed");
    co_return done;
  }
  (void)remove_sign_in_marker(account);
  if (record.reporting) (void)record_sign_in_outcome(*record.reporting, "succeeded", session_id);
  Task<Status> identifying = identify_signed_in_user(account, services);
  if (Status identified = co_await std::move(identifying); !identified) {
    log_warn("analytics", "sign-in identification failed: {}", identified.error().what());
  }
  co_return Status{};
}

Task<Status> cancel_personal_sign_in(const AuthServices& services) {
  auto guard = co_await services.sign_in->lock();
  TAVRIN_CO_ASSIGN_OR_RETURN(fs::path path, pending_sign_in_path());
  auto loaded = load_pending_sign_in(path, services);
  std::optional<PendingOAuth> attempt = loaded ? std::move(*loaded) : std::nullopt;
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) co_return fail(ec.message());
  if (attempt) {
    if (attempt->key) personal::retire_device_key(*attempt->key, auth_key_store(services), services.analytics.get());
    record_sign_in_outcome(attempt->reporting, "cancelled");
  }
  supersede_sign_in_state(*guard, "cancelled");
  co_return Status{};
}

Status settle_interrupted_sign_ins(const AuthServices& services) {
  auto root = platform::app_data_root();
  if (!root) return fail("Account storage unavailable");
  std::error_code ec;
  fs::directory_iterator it(*root / "pending-personal-sign-in", ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return fail("Cannot inspect pending sign-in");
  std::vector<std::string> accounts_left;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Cannot inspect pending sign-in");
    const std::string name = it->path().filename().string();
    std::error_code kind_ec;
    if (fs::is_regular_file(it->symlink_status(kind_ec)) && !kind_ec && platform::is_valid_user_id(name)) {
      accounts_left.push_back(name);
    }
  }
  if (ec) return fail("Cannot inspect pending sign-in");
  TAVRIN_ASSIGN_OR_RETURN(auto current, accounts::read_current_user());
  for (const std::string& account : accounts_left) {
    if (current != account) {
      // The credential may have landed without the account becoming current: its sign-out clears it.
      TAVRIN_ASSIGN_OR_RETURN(fs::path clear, accounts::pending_clear_marker_path(account));
      std::lock_guard lock(services.session->sign_out_lock());
      TAVRIN_RETURN_IF_ERROR(database::storage::write_private_file(clear, std::string_view("logout")));
    }
    TAVRIN_RETURN_IF_ERROR(remove_sign_in_marker(account));
  }
  return {};
}

}  // namespace tavrin::auth
