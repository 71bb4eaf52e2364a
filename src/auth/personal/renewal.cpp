#include "auth/personal/renewal.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "accounts/personal_credential.hpp"
#include "auth/dpop/proof.hpp"
#include "auth/personal/retirement.hpp"
#include "auth/personal/transport.hpp"
#include "core/text.hpp"

namespace tavrin::auth::personal {
namespace {

constexpr std::chrono::seconds kRefreshTimeout{12};

Error sign_in_required() { return Error(std::string(kSignInRequiredText)); }

// {"refresh_token":"<token>"} into `body`, written as the JSON library writes it but in one allocation and
// with no other copy of the token, so that wiping the body leaves none. False for a token that is not UTF-8.
bool refresh_request_body(std::string_view token, std::string& body) {
  if (!is_valid_utf8(token)) return false;
  constexpr std::string_view kOpen = "{\"refresh_token\":\"";
  constexpr std::string_view kClose = "\"}";
  body.clear();
  body.reserve(kOpen.size() + 6 * token.size() + kClose.size());
  body.append(kOpen);
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': body.append("\\\""); break;
      case '\\': body.append("\\\\"); break;
      case '\b': body.append("\\b"); break;
      case '\f': body.append("\\f"); break;
      case '\n': body.append("\\n"); break;
      case '\r': body.append("\\r"); break;
      case '\t': body.append("\\t"); break;
      default:
        if (byte < 0x20) {
          constexpr char kHex[] = "0123456789abcdef";
          body.append("\\u00");
          body.push_back(kHex[byte >> 4]);
          body.push_back(kHex[byte & 15]);
        } else {
          body.push_back(c);
        }
    }
  }
  body.append(kClose);
  return true;
}

// The renewal's view of the stored credential: the profile copy it changes and the text it last saw.
struct RenewalState {
  Profile profile;
  WipedString stored_text;
  database::app::AppSecretStore store;
  OwnerSnapshot owner;
  // The services' session state: its credential lock, generation and cache.
  std::shared_ptr<PersonalSessionState> session;
};

// Stores the profile copy over the last text seen; the new text becomes the expectation.
Task<Status> store_state(RenewalState& state) {
  Task<Result<std::string>> storing = store_personal_credential(state.store, state.stored_text.str(), state.profile);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  state.stored_text = WipedString(std::move(*stored));
  co_return Status{};
}

Task<AsyncMutex::Lock> take_credential_lock(PersonalSessionState& session) {
  Task<AsyncMutex::Lock> locking = session.credential_lock().lock();
  co_return co_await std::move(locking);
}

// Part C: the exchange failed with `text` before any response was judged.
Task<Error> settle_send_failure(RenewalState& state, bool was_pending, Error text) {
  const std::string& message = text.message();
  const bool key_lost = message == kKeyLostText;
  const bool refused_before_rotation = message == kKeyStoreLockedText || message == kCheckClockText ||
                                       message == kSigningFailedText || message == kProofRejectedText;
  if (!key_lost && (was_pending || !refused_before_rotation)) co_return text;
  AsyncMutex::Lock held = co_await take_credential_lock(*state.session);
  if (Status current = ensure_owner_current(state.owner); !current) co_return std::move(current).error();
  state.profile.cloud->rotation_pending = false;
  state.profile.cloud->key_lost = key_lost;
  Task<Status> storing = store_state(state);
  if (Status stored = co_await std::move(storing); !stored) co_return std::move(stored).error();
  if (key_lost) state.session->invalidate_credentials();
  co_return text;
}

// Part E: an answer outside 200 to 299.
Task<Error> settle_refusal(RenewalState& state, bool was_pending, const HttpBodyStream& response,
                           const AuthServices& services) {
  AsyncMutex::Lock held = co_await take_credential_lock(*state.session);
  if (Status current = ensure_owner_current(state.owner); !current) co_return std::move(current).error();
  const int status = response.status();
  const auto code = dpop_error_code(status, response.headers());
  if (code == "invalid_grant" || code == "session_revoked" || code == "session_expired") {
    std::optional<Credentials> taken = std::move(state.profile.cloud);
    state.profile.cloud.reset();
    Task<Status> storing = store_state(state);
    if (Status stored = co_await std::move(storing); !stored) co_return std::move(stored).error();
    state.session->invalidate_credentials();
    retire_device_key(taken->key, auth_key_store(services), services.analytics.get());
    co_return sign_in_required();
  }
  if (!was_pending && status >= 400 && status <= 499) {
    state.profile.cloud->rotation_pending = false;
    Task<Status> storing = store_state(state);
    if (Status stored = co_await std::move(storing); !stored) co_return std::move(stored).error();
  }
  if (auto text = personal_cloud_status_error(status)) co_return Error(std::move(*text));
  co_return Error("Cloud renewal unavailable (HTTP " + std::to_string(status) + "). Retry when connected.");
}

// Where a renewal started for a caller leaves its outcome.
struct RenewalOutcome {
  std::optional<Result<PersonalSession>> session;
  AsyncEvent done;
};

Task<void> renew_to_the_end(Profile profile, std::string stored_text, database::app::AppSecretStore store,
                            AsyncMutex::Lock credential, AsyncMutex::Lock gate, AuthServices services,
                            std::shared_ptr<RenewalOutcome> outcome) {
  Task<Result<PersonalSession>> renewing = renew_personal_session(std::move(profile), std::move(stored_text),
                                                                  std::move(store), std::move(credential), services);
  try {
    outcome->session.emplace(co_await std::move(renewing));
  } catch (const std::exception& e) {
    outcome->session.emplace(fail(std::string("Cloud renewal failed: ") + e.what()));
  }
  gate.reset();
  outcome->done.set();
}

}  // namespace

Task<Result<PersonalSession>> renew_personal_session(Profile profile, std::string stored_text,
                                                     database::app::AppSecretStore store,
                                                     AsyncMutex::Lock credential_guard,
                                                     const AuthServices& services) {
  const Clock& clock = *services.clock;
  RenewalState state{std::move(profile), WipedString(std::move(stored_text)), std::move(store), {}, services.session};
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClient client, auth_cloud_client(services));
  TAVRIN_CO_ASSIGN_OR_RETURN(state.owner.account_id, accounts::personal_cloud_account(services.credential_owner));
  state.owner.credential_owner = services.credential_owner;
  state.owner.generation = services.session->generation();
  state.owner.session = services.session;
  if (state.profile.user.id != state.owner.account_id) co_return std::unexpected(sign_in_required());
  if (!state.profile.cloud) co_return std::unexpected(sign_in_required());

  // Nowhere to send it: the refresh token stays unspent.
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string refresh_url, maker_api_url("/auth/v2/refresh", services.maker_api_base));
  // Write-ahead: the request spends the refresh token, so the marker is stored before it leaves.
  const bool was_pending = state.profile.cloud->rotation_pending;
  if (!was_pending) {
    state.profile.cloud->rotation_pending = true;
    Task<Status> storing = store_state(state);
    TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(storing));
  }

  HttpClientRequest request("POST", std::move(refresh_url));
  request.timeout = kRefreshTimeout;
  request.set_header("Content-Type", "application/json");
  if (!refresh_request_body(state.profile.cloud->refresh_token, request.body)) {
    co_return fail("Invalid refresh request");
  }
  request.secret_body = true;
  credential_guard.reset();  // no lock is held across the exchange

  const ClockReading start = clock.now();
  auto key = std::make_shared<const Key>(state.profile.cloud->key);
  auto signer = dpop::dpop_signer_from_key(key, services.key_store, services.analytics);
  Result<HttpBodyStream> sent = std::unexpected(Error());
  if (!signer) {
    sent = std::unexpected(std::move(signer).error());
  } else {
    Task<Result<HttpBodyStream>> sending =
        open_signed_request(client, std::move(request), std::nullopt, state.owner, std::move(*signer),
                            services.cloud_clock);
    sent = co_await std::move(sending);
  }
  if (!sent) {
    Task<Error> settling = settle_send_failure(state, was_pending, std::move(sent).error());
    co_return std::unexpected(co_await std::move(settling));
  }
  HttpBodyStream& response = *sent;
  TAVRIN_CO_RETURN_IF_ERROR(ensure_owner_current(state.owner));
  if (response.status() < 200 || response.status() > 299) {
    Task<Error> settling = settle_refusal(state, was_pending, response, services);
    co_return std::unexpected(co_await std::move(settling));
  }

  Task<Result<std::string>> reading = response.read_all();
  auto body = co_await std::move(reading);
  if (!body) co_return fail("Invalid cloud renewal response");
  WipedString body_read(std::move(*body));
  auto tokens = parse_session_tokens(body_read.str());
  if (!tokens) co_return fail("Invalid cloud renewal response");
  TAVRIN_CO_ASSIGN_OR_RETURN(std::uint64_t lifetime, validate_session_tokens(*tokens));
  const auto [wall_deadline, mono_deadline] = session_deadlines(start, lifetime);
  if (tokens->session_id != state.profile.cloud->session_id ||
      tokens->user_id.to_string() != state.profile.user.id) {
    co_return fail("Cloud renewal returned an unexpected session");
  }
  PersonalSession session;
  session.key = state.profile.cloud->key;
  session.account_id = state.profile.user.id;
  session.wall_deadline = wall_deadline;
  session.mono_deadline = mono_deadline;
  session.access_token = std::make_shared<const WipedString>(std::move(tokens->access_token));
  session.session_id = state.profile.cloud->session_id;
  session.generation = state.owner.generation;

  state.profile.cloud->refresh_token = std::move(tokens->refresh_token);
  state.profile.cloud->rotation_pending = false;
  AsyncMutex::Lock held = co_await take_credential_lock(*state.session);
  TAVRIN_CO_RETURN_IF_ERROR(ensure_owner_current(state.owner));
  Task<Status> storing = store_state(state);
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(storing));
  // Cached while the credential lock is still held: credential lock first, cache lock second.
  if (!state.session->store_cached(session, clock.now())) {
    co_return fail("Cloud credential expired in transit. Retry cloud access.");
  }
  co_return session;
}

Task<Result<PersonalSession>> cached_personal_session(bool allow_renewal,
                                                      std::optional<PersonalSession> rejected_session,
                                                      const AuthServices& services) {
  const Clock& clock = *services.clock;
  AsyncMutex::Lock gate;
  if (allow_renewal) {
    Task<AsyncMutex::Lock> passing = services.session->gate().lock();
    gate = co_await std::move(passing);
  }
  AsyncMutex::Lock credential = co_await take_credential_lock(*services.session);
  if (rejected_session) {
    if (rejected_session->generation != services.session->generation()) co_return std::unexpected(sign_in_required());
    TAVRIN_CO_ASSIGN_OR_RETURN(std::string account, accounts::personal_cloud_account(services.credential_owner));
    if (account != rejected_session->account_id) co_return std::unexpected(sign_in_required());
    services.session->invalidate_cached(*rejected_session);
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string account, accounts::personal_cloud_account(services.credential_owner));
  if (auto hit = services.session->cached_for(account, clock.now())) {
    // The server-side session was replaced (a new sign-in) while the caller's call was under way.
    if (rejected_session && hit->session_id != rejected_session->session_id) {
      co_return std::unexpected(sign_in_required());
    }
    co_return std::move(*hit);
  }
  if (!allow_renewal) co_return fail(std::string(kDiagnosticsWaitText));
  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppSecretStore store, auth_secret_store(services));
  Task<Result<StoredCredential>> reading = read_personal_credential(store, account);
  TAVRIN_CO_ASSIGN_OR_RETURN(StoredCredential stored, co_await std::move(reading));
  if (rejected_session && stored.profile.cloud->session_id != rejected_session->session_id) {
    co_return std::unexpected(sign_in_required());
  }
  std::string text = stored.stored_text.str();
  // The renewal runs to its end on its own, holding the gate, even when this caller stops waiting (a time-out
  // around a cloud call): one cut short after its marker would spend the refresh token without keeping its
  // successor. Callers queued on the gate then find the session it cached.
  auto outcome = std::make_shared<RenewalOutcome>();
  spawn(co_await boost::asio::this_coro::executor,
        renew_to_the_end(std::move(stored.profile), std::move(text), std::move(store), std::move(credential),
                         std::move(gate), services, outcome),
        "personal session renewal");
  Task<Status> waiting = outcome->done.wait();
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(waiting));
  co_return std::move(*outcome->session);
}

}  // namespace tavrin::auth::personal
