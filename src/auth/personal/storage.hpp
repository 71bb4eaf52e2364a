// Reading and writing the stored personal credential (secret `auth.tavrin`) for cloud use. A read is
// accepted only for the given account, with an enrolled cloud credential whose key is not marked lost;
// a write replaces the secret only when it still holds exactly the text that was read
// (compare-and-swap), so a concurrent sign-in or sign-out is never overwritten.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/personal_credential.hpp"
#include "auth/services.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/secret_wipe.hpp"
#include "database/app/secret_store.hpp"
#include "database/app/secrets.hpp"

namespace tavrin::auth::personal {

// The stored text exactly as read (the expectation of the next store) and its parsed record, whose
// `cloud` is always present.
struct StoredCredential {
  WipedString stored_text;
  Profile profile;
};

// Errors: the secret store's text, the sign-in text (nothing stored, unreadable, another account, not
// enrolled) or the lost-key text.
[[nodiscard]] Task<Result<StoredCredential>> read_personal_credential(database::app::AppSecretStore store,
                                                                      std::string account_id);
// The new stored text. Errors: "Cannot save cloud session", the sign-in text (the stored text changed
// or disappeared; nothing written) or "Could not update the saved session". Never creates the secret.
[[nodiscard]] Task<Result<std::string>> store_personal_credential(database::app::AppSecretStore store,
                                                                  std::string expected_text, Profile profile);
// The opened `auth.tavrin` text, or none when nothing is stored, read within the caller's database call
// (no transaction of its own). A failure is answered only by its kind; sign-in and sign-out word it.
using StoredCredentialText = std::expected<std::optional<WipedString>, database::app::SecretFailureKind>;
StoredCredentialText read_stored_credential_text(database::Connection& conn, const database::app::CredentialKey& key);

// The session id (lower-case hyphenated) of the current account's stored credential, in the services'
// app database.
[[nodiscard]] Task<Result<std::string>> load_stored_credentials(const AuthServices& services = program_auth_services());

}  // namespace tavrin::auth::personal
