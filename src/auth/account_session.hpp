// The account session as the storage side meets it: the account start-up that checks the saved session,
// recording a replaced cloud session for revocation, and finishing a sign-out whose local clearing was
// interrupted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_startup.hpp"
#include "auth/personal_credential.hpp"
#include "auth/services.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::auth {

// The desktop process's account start-up under the credential lock of `auth`: current-user.json settled and
// the profile's saved session checked (`load_account_session`), then the account context set once.
// Answers which account the check signed out for want of a saved session, if any.
[[nodiscard]] Task<Result<accounts::AccountStartup>> init_account_context(accounts::LegacyDataMoveServices legacy_data,
                                                                           const AuthServices& auth);

// Writes <data root>/pending-personal-logout/<session id>, sealed, holding
// {"account":<account id>,"handle":<revocation handle>}, so the replaced session is revoked later.
// Errors: "Account storage unavailable", "Cannot prepare previous session for revocation", or the
// sealed writer's text.
[[nodiscard]] Status save_pending_sign_out(std::string_view account_id, const personal::Profile& previous);

// Completes the local data clearing that an interrupted sign-out of the account left marked.
[[nodiscard]] Task<Status> finish_pending_personal_clear(std::string account_id, const AuthServices& services);

}  // namespace tavrin::auth
