// Storing a completed personal sign-in in the signed-in account's own app database, with its device
// key bookkeeping: the previous session is queued for revocation and its key for retirement, a new
// platform key is tracked until the record naming it is saved, and the new record is written in one
// transaction together with the scrub of the archived legacy personal file.
#pragma once

#include <string>

#include "auth/personal_credential.hpp"
#include "auth/services.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::auth {

inline constexpr std::string_view kEnrollmentSaveFailed =
    "Cannot save personal enrollment. Unlock the device store and retry.";

// Nothing, or the text of the step that failed. The enrollment database is closed in every case after
// it opened; a failed close only writes "[auth] enrollment database close failed" to standard error. The
// previous key's retirement failure goes to the services' analytics.
[[nodiscard]] Task<Status> save_personal_enrollment(personal::Profile credential,
                                                    const AuthServices& services = program_auth_services());

}  // namespace tavrin::auth
