// The account session as the storage side meets it: loading an account's stored personal credential
// (importing the loose credential files of older versions first), recording a replaced cloud session
// for revocation, and finishing a sign-out whose local clearing was interrupted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/personal_credential.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::auth {

// Opens the account's data/app.sqlite (the process's own handle when it is the current account),
// imports legacy credential files into it, then reads `auth.tavrin`. None when nothing is stored or
// the record does not read. Errors: the profile folder's text, the open error, the secret store's text.
[[nodiscard]] Task<Result<std::optional<personal::Profile>>> load_account_session(std::string account_id);

// Writes <data root>/pending-personal-logout/<session id>, sealed, holding
// {"account":<account id>,"handle":<revocation handle>}, so the replaced session is revoked later.
// Errors: "Account storage unavailable", "Cannot prepare previous session for revocation", or the
// sealed writer's text.
[[nodiscard]] Status save_pending_sign_out(std::string_view account_id, const personal::Profile& previous);

// Completes the local data clearing that an interrupted sign-out of the account left marked.
[[nodiscard]] Task<Status> finish_pending_personal_clear(std::string account_id);

}  // namespace tavrin::auth
