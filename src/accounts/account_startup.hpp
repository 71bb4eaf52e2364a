// The desktop process's account start-up: which account it serves, from current-user.json in the data
// root ({"user_id": "<id>"} or {"user_id": null}), and the markers of sign-outs not yet finished.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/legacy_data.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::accounts {

// <data root>/current-user.json, or "Could not locate account configuration".
[[nodiscard]] Result<std::filesystem::path> current_user_path();
// The stored account; none when the file is missing or holds no account.
[[nodiscard]] Result<std::optional<std::string>> read_current_user();
// Stores the account (or none) as compact JSON, owner-only, replaced atomically.
[[nodiscard]] Status write_current_user(const std::optional<std::string>& user_id);

// <data root>/pending-personal-clear/<id>: present while a sign-out of that account is unfinished.
[[nodiscard]] Result<std::filesystem::path> pending_clear_marker_path(std::string_view user_id);
[[nodiscard]] Result<bool> has_pending_personal_clear(std::string_view user_id);

// Which user the stored credential of a data folder belongs to (none when nothing usable is stored), given
// the user expected there; its error texts are the account context's failures.
using SessionLoader = std::function<Task<Result<std::optional<std::string>>>(std::optional<std::string> expected_user,
                                                                             std::filesystem::path data_folder)>;

struct AccountStartupServices {
  SessionLoader load_session;
  LegacyDataMoveServices legacy_data;
};

// What the start-up found beyond the account context: the account current-user.json named that had no
// usable saved session, which the start therefore signed out.
struct AccountStartup {
  std::optional<std::string> signed_out_account;
};

// The outcome of the start-up without the account context: the account served (none when signed out)
// and the account that the start signed out for want of a saved session.
struct SettledAccount {
  std::optional<std::string> user;
  std::optional<std::string> signed_out;
};

// Settles current-user.json (a first start adopts the user saved in the single-user layout's database,
// else stores no account), drops an account whose sign-out is pending, moves the single-user layout's
// data into the account's profile (once per machine), creates the profile folder and checks that the
// profile's saved session belongs to that account: none saved signs the account out, one of another user
// fails with "The saved session belongs to a different user directory".
[[nodiscard]] Task<Result<SettledAccount>> settle_account_profile(AccountStartupServices services);

// settle_account_profile, then the process's account context set once to its outcome; a context set
// before answers "Account was already initialized" and keeps its value.
[[nodiscard]] Task<Result<AccountStartup>> load_account_profile(AccountStartupServices services);

}  // namespace tavrin::accounts
