// What the account commands need of the personal credentials and the sign-out until the sign-in flows
// exist: which account may use the personal cloud, a reading of the stored credential `auth.tavrin`
// good enough to tell whether this device is enrolled, and the lock the sign-out writes its markers
// under.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::accounts {

inline constexpr std::string_view kPersonalCredentialSecret = "auth.tavrin";

// The signed-in account, when this process owns the personal credentials and the account is the one
// current-user.json names; otherwise a text saying why not.
[[nodiscard]] Result<std::string> personal_cloud_account();

struct StoredCredential {
  bool enrolled = false;  // the device holds a cloud credential
  bool key_lost = false;  // and its signing key could no longer sign
};

// Reads the stored credential (object form, or the array form with members in declared order). A
// value that is not such a record fails; the failure quotes nothing of the value.
[[nodiscard]] Result<StoredCredential> parse_stored_credential(std::string_view text);

// Held while the sign-out writes or clears its markers in the data root.
std::mutex& sign_out_lock();

}  // namespace tavrin::accounts
