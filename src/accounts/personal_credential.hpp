// Which account may use the personal cloud in this process. The stored credential itself is read by the
// personal credential code in auth/.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::accounts {

class CredentialOwner;

inline constexpr std::string_view kPersonalCredentialSecret = "auth.tavrin";

// The signed-in account, when `owner` (none: nobody's, so never) holds the personal credentials,
// current-user.json names that account and no local sign-out of it is unfinished. Errors: "The main
// Tavrin app must be running for managed cloud access", the account context's or current-user file's own
// text, "Cannot inspect pending local sign-out", or the sign-in text "personal_sign_in_required: ...".
[[nodiscard]] Result<std::string> personal_cloud_account(const std::shared_ptr<const CredentialOwner>& owner);

}  // namespace tavrin::accounts
