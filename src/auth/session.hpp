// Whether a personal account session is usable on this device, and if not why: the `AuthStatus` that
// the interface's `get_auth_session` shows, read from the stored credential `auth.tavrin` without
// changing anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth/personal/user.hpp"
#include "auth/services.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database::app {
class AppSecretStore;
}

namespace tavrin::auth {

enum class AuthStatusKind {
  signed_out,
  expired,
  authenticated,
  credentials_locked,
  verification_required,
  storage_locked,
  storage_unsupported,
};

struct AuthStatus {
  AuthStatusKind kind = AuthStatusKind::signed_out;
  std::optional<personal::User> user;  // authenticated only
  std::string session_id;              // authenticated only
};

// {"status":"signedOut"}, or {"status":"authenticated","user":{...},"sessionId":"..."}.
std::string serialize_auth_status(const AuthStatus& status);
// A version 4 UUID made once per process.
const std::string& app_session_id();
// 1 to 128 bytes of ASCII letters, digits, '_' or '-'; else "The account service returned an invalid user ID".
[[nodiscard]] Status validate_account_user_id(std::string_view id);
// The status of the stored credential text: expired when it does not read, lacks a valid user or
// `verified_at`.
AuthStatus auth_status_of_stored(std::string_view text);
// signedOut, expired, authenticated or credentialsLocked, from the store's `auth.tavrin`.
[[nodiscard]] Task<Result<AuthStatus>> stored_auth_status(const database::app::AppSecretStore& store);
// The failure text of the account context at start-up as a status, or that text as an error.
[[nodiscard]] Result<AuthStatus> auth_status_for_account_error(std::string_view error_text);

// Which user the stored personal credential of the profile folder `profile_dir` belongs to, read on a
// connection of its own to <profile_dir>/data/app.sqlite that is closed again before the answer. Old
// plaintext credential files are protected first (not in a helper process). None when nothing usable is
// stored; `expected_user` unchanged when the saved credentials are locked. Errors are the account
// context's failure texts: "Encrypted profile cannot be unlocked", "Secure storage requires macOS or
// Windows", or another message (the open, read or close failure).
[[nodiscard]] Task<Result<std::optional<std::string>>> load_account_session(std::optional<std::string> expected_user,
                                                                            std::filesystem::path profile_dir);

// The whole of `get_auth_session`, under the services' credential lock, on their app database.
[[nodiscard]] Task<Result<AuthStatus>> get_auth_session(const AuthServices& services = program_auth_services());

}  // namespace tavrin::auth
