// The process's account context and the profile folders derived from it. The context is set once per
// process (by the sign-in state in the desktop program, from TAVRIN_PROFILE_KEY in a helper) and never
// changes afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::platform {

// 1 to 128 characters of ASCII letters, digits, '_' or '-'.
bool is_valid_user_id(std::string_view id);

// Sets the context once. The first call wins; later calls answer "Account was already initialized".
Status set_account_context(std::string account_id);
Status set_account_context_signed_out();
Status set_account_context_error(std::string error_text);

// The code of the error that says nobody is signed in, kept by what passes it on, so that a caller can tell
// "no account" from a failure to reach an account's data.
inline constexpr std::string_view kNoAccountCode = "no_account";

// The process's account id, or: "Account has not been initialized" (not set yet), the context's own error
// text, or "Sign in before accessing personal data" (set with no account; code kNoAccountCode).
Result<std::string> current_account_id();

// Marks this process as one of the program's own helper children (its account came from
// TAVRIN_PROFILE_KEY), once at start-up: a second call answers "Helper already initialized". A helper
// shares the profile's databases with the desktop process but is kept away from the signed-in session's
// secrets. The mark is what code reads where it is handed no role of its own: the app database's secret
// store, the child environment's road to the router.
Status mark_helper_process();
bool is_helper_process() noexcept;

// `profiles/<id>` under the app data root (see known_folders.hpp). Touches no file.
Result<std::filesystem::path> profile_dir_for_user(std::string_view account_id);

// The current account's profile folder; fails with current_account_id's error, or profile_dir_for_user's.
Result<std::filesystem::path> current_profile_dir();

}  // namespace tavrin::platform
