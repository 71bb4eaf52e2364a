// The personal sign-in through the browser: the pending attempt kept sealed in oauth-pending.json
// between opening the browser and the ai.tavrin deep link coming back, the in-memory sign-in state
// (at most one received callback and one validated sign-in, each expiring 300 s after its time),
// the checks of a callback URL, the start, the cancel and the completion of a sign-in.
//
// Lock order: the services' credential lock, then the sign-in state lock, then the analytics state's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "auth/personal/key.hpp"
#include "auth/sign_in_analytics.hpp"
#include "auth/services.hpp"
#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::auth {

inline constexpr std::uint64_t kSignInLifetimeSecs = 300;
inline constexpr std::string_view kOwnerRequiredText = "The main Tavrin app must be running for managed cloud access";
inline constexpr std::string_view kNoAppDirectoryText = "Could not resolve the app directory";
inline constexpr std::string_view kSignInChangedText = "Sign-in changed before its callback could be consumed";
inline constexpr std::string_view kRestartSignInText = "Restart sign-in to enroll this device";

// now - since >= 300, a negative age counting as 0.
bool sign_in_expired(std::uint64_t since, std::uint64_t now) noexcept;

// ---- The pending attempt ----------------------------------------------------------------------------

struct PendingOAuth {
  std::optional<Attempt> reporting;
  std::optional<personal::Key> key;
  OAuthProvider provider = OAuthProvider::google;
  std::string state;
  std::string code_verifier;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> analytics_consent_epoch;

  PendingOAuth() = default;
  PendingOAuth(const PendingOAuth&) = default;
  PendingOAuth(PendingOAuth&&) noexcept = default;
  PendingOAuth& operator=(const PendingOAuth&) = default;
  PendingOAuth& operator=(PendingOAuth&&) noexcept = default;
  ~PendingOAuth();

  friend bool operator==(const PendingOAuth&, const PendingOAuth&) = default;
};

// Compact JSON, members in declared order (`reporting` left out when absent).
std::string serialize_pending_sign_in(const PendingOAuth& attempt);
[[nodiscard]] Result<PendingOAuth> parse_pending_sign_in(std::string_view text);

// "desktop:tavrin:" + 32 base64url characters.
[[nodiscard]] Result<std::string> new_sign_in_state();

[[nodiscard]] Result<std::filesystem::path> pending_sign_in_path();
// No attempt when the file is missing or does not read as one (the file is left where it is).
[[nodiscard]] Result<std::optional<PendingOAuth>> load_pending_sign_in(const std::filesystem::path& path);
// The same, the attempt then reporting its outcome to the services' analytics.
[[nodiscard]] Result<std::optional<PendingOAuth>> load_pending_sign_in(const std::filesystem::path& path,
                                                                     const AuthServices& services);
// Deletes the file only while it still holds exactly `expected`.
[[nodiscard]] Status consume_pending_sign_in(const std::filesystem::path& path, const PendingOAuth& expected);
[[nodiscard]] Result<std::string> sign_in_authorization_url(const PendingOAuth& attempt, const AuthServices& services);

// ---- The in-memory sign-in state ----------------------------------------------------------------------

struct CodeCallback {
  bool analytics_consent = false;
  std::uint64_t analytics_consent_epoch = 0;
  std::optional<std::uint64_t> attempt_epoch;  // the attempt's consent epoch, when it had one
  personal::Key key;
  std::string code;
  std::string code_verifier;
  std::optional<Attempt> reporting;
  std::string state;
  OAuthProvider provider = OAuthProvider::google;
  std::uint64_t received_at = 0;
  std::shared_ptr<const AuthAnalytics> analytics{};  // where a failed retirement of its key is reported
  // The key store its key was made in; none: the platform's.
  std::shared_ptr<personal::PlatformKeyStore> key_store{};

  CodeCallback() = default;
  CodeCallback(const CodeCallback&) = delete;
  CodeCallback& operator=(const CodeCallback&) = delete;
  CodeCallback(CodeCallback&&) noexcept = default;
  // The record replaced has its secrets wiped first: a newer callback takes its place.
  CodeCallback& operator=(CodeCallback&& other) noexcept;
  ~CodeCallback();
};

struct ErrorCallback {
  std::string state;
  std::string error_code;  // "access_denied", "temporarily_unavailable" or "oauth_error"
  std::optional<Attempt> reporting;
  OAuthProvider provider = OAuthProvider::google;
  std::uint64_t received_at = 0;

  ErrorCallback() = default;
  ErrorCallback(const ErrorCallback&) = default;
  ErrorCallback(ErrorCallback&&) noexcept = default;
  ErrorCallback& operator=(const ErrorCallback&) = default;
  ErrorCallback& operator=(ErrorCallback&&) noexcept = default;
  // Its state value is wiped with it, as a code callback's is.
  ~ErrorCallback();
};

using ReceivedCallback = std::variant<CodeCallback, ErrorCallback>;
// A code callback the interface has taken, waiting for its completion; it keeps its callback's arrival
// time, so it expires 300 s after the callback came, not after it was taken.
using ValidatedSignIn = CodeCallback;

struct SignInState {
  std::optional<ReceivedCallback> received;
  std::optional<ValidatedSignIn> validated;
};


// A code callback is discarded with `outcome`; an error callback records its provider outcome.
void fail_sign_in_attempt(ReceivedCallback callback, std::string_view outcome);
// Records the outcome, retires the key, wipes the record.
void discard_pending_sign_in(CodeCallback record, std::string_view outcome);
// Both entries end with `outcome`.
void supersede_sign_in_state(SignInState& state, std::string_view outcome);
// Ends expired entries with "expired".
void expire_sign_in_entries(SignInState& state, std::uint64_t now);
// The interface's view of the taken callback ({"kind":"code",...} or {"kind":"error",...}), or none.
std::optional<nlohmann::ordered_json> take_received_callback(SignInState& state, std::uint64_t now);
// Ends the attempt with this state value wherever it still is.
[[nodiscard]] Status abandon_sign_in_attempt(SignInState& state, const std::filesystem::path& path,
                                             std::string_view state_value, std::string_view outcome,
                                             const AuthServices& services = program_auth_services());

// ---- Callback links -------------------------------------------------------------------------------------

struct ExpectedAttempt {
  std::string state;
  OAuthProvider provider = OAuthProvider::google;
};
struct ParsedCallback {
  bool is_error = false;
  std::string value;  // the authorization code, or the normalised error code
  bool analytics_consent = false;
};
// None when the URL is no sign-in callback; an error text when it is one that must be ignored.
[[nodiscard]] Result<std::optional<ParsedCallback>> parse_sign_in_callback(std::string_view url,
                                                                           const std::optional<ExpectedAttempt>& expected);
// Checks one link against the attempt file and keeps it as the received callback, stamped by the
// services' clock; answers the accepted attempt's state value, none when the URL is no callback.
[[nodiscard]] Task<Result<std::optional<std::string>>> accept_sign_in_callback(
    std::string url, const AuthServices& services = program_auth_services());

// ---- Start, completion and cancel -------------------------------------------------------------------------

// The whole of `start_oauth`: the new attempt's state value. The attempt is dated by the services' clock
// and the URL opened with their browser.
[[nodiscard]] Task<Result<std::string>> start_personal_sign_in(
    OAuthProvider provider, const AuthServices& services = program_auth_services());

// Takes the validated sign-in when its state and provider match and it is younger than 300 s; the
// returned record's analytics_consent is the value the exchange sends.
[[nodiscard]] Result<ValidatedSignIn> take_validated_sign_in(SignInState& state, std::string_view state_value,
                                                             OAuthProvider provider, std::uint64_t now,
                                                             bool consented, std::uint64_t consent_epoch);
// Exchange, storage and the switch of the current account; the caller runs the account transition.
[[nodiscard]] Task<Status> complete_personal_sign_in(std::string state_value, OAuthProvider provider,
                                                     const AuthServices& services = program_auth_services());
// Ends whatever sign-in is in progress with "cancelled".
[[nodiscard]] Task<Status> cancel_personal_sign_in(const AuthServices& services = program_auth_services());
// A completion cut short after its marker (pending-personal-sign-in/<account>) and before the account
// became current leaves the account to be signed out; with the services' credential lock held.
[[nodiscard]] Status settle_interrupted_sign_ins(const AuthServices& services);

}  // namespace tavrin::auth
