#include "auth/personal/storage.hpp"

#include "accounts/personal_credential.hpp"
#include "database/app/personal_enrollment.hpp"

namespace tavrin::auth::personal {

Task<Result<StoredCredential>> read_personal_credential(database::app::AppSecretStore store, std::string account_id) {
  Task<Result<std::optional<std::string>>> reading =
      store.read_secret(std::string(database::app::kPersonalCredentialKey));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read).error());
  if (!*read) co_return fail(std::string(kSignInRequiredText));
  WipedString text(std::move(**read));
  wipe_string(**read);
  auto profile = parse_stored_credential(text.str());
  if (!profile || profile->user.id != account_id || !profile->cloud) co_return fail(std::string(kSignInRequiredText));
  if (profile->cloud->key_lost) co_return fail(std::string(kKeyLostText));
  co_return StoredCredential{std::move(text), std::move(*profile)};
}

Task<Result<std::string>> store_personal_credential(database::app::AppSecretStore store, std::string expected_text,
                                                    Profile profile) {
  WipedString expected(std::move(expected_text));
  auto serialized = serialize_personal_credential(profile);
  if (!serialized) co_return fail(std::string(kCannotSaveCloudSession));
  WipedString new_text(std::move(*serialized));
  // The store seals its own copies and wipes them on the connection thread.
  Task<Result<bool>> replacing = store.replace_secret_if_equal(std::string(database::app::kPersonalCredentialKey),
                                                               expected.str(), new_text.str());
  auto replaced = co_await std::move(replacing);
  if (!replaced) co_return fail(std::string(database::app::kReplaceSecretFailed));
  if (!*replaced) co_return fail(std::string(kSignInRequiredText));
  co_return std::string(new_text.str());
}

StoredCredentialText read_stored_credential_text(database::Connection& conn, const database::app::CredentialKey& key) {
  auto read = database::app::get_secret(conn, key, database::app::kPersonalCredentialKey);
  if (!read) return std::unexpected(database::app::secret_failure_kind(read.error()));
  if (!*read) return std::optional<WipedString>{};
  WipedString text(std::move(**read));
  wipe_string(**read);
  return std::optional<WipedString>(std::move(text));
}

Task<Result<std::string>> load_stored_credentials(const AuthServices& services) {
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string account, accounts::personal_cloud_account(services.credential_owner));
  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppSecretStore store, auth_secret_store(services));
  Task<Result<StoredCredential>> reading = read_personal_credential(store, account);
  TAVRIN_CO_ASSIGN_OR_RETURN(StoredCredential stored, co_await std::move(reading));
  co_return stored.profile.cloud->session_id.to_string();
}

}  // namespace tavrin::auth::personal
