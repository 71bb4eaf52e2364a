#include "auth/session.hpp"

#include <array>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_startup.hpp"
#include "accounts/personal_credential.hpp"
#include "auth/personal/session.hpp"
#include "auth/personal_credential.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/secret_wipe.hpp"
#include "database/app/db.hpp"
#include "database/app/legacy_credentials.hpp"
#include "database/app/secret_store.hpp"
#include "database/encrypted/encrypted_database_error.hpp"
#include "platform/account_context.hpp"

namespace tavrin::auth {
namespace {

constexpr std::string_view kRestartText = "Restart Tavrin to open the selected account";

std::string_view status_tag(AuthStatusKind kind) {
  switch (kind) {
    case AuthStatusKind::signed_out: return "signedOut";
    case AuthStatusKind::expired: return "expired";
    case AuthStatusKind::authenticated: return "authenticated";
    case AuthStatusKind::credentials_locked: return "credentialsLocked";
    case AuthStatusKind::verification_required: return "verificationRequired";
    case AuthStatusKind::storage_locked: return "storageLocked";
    case AuthStatusKind::storage_unsupported: return "storageUnsupported";
  }
  return "signedOut";
}

AuthStatus of(AuthStatusKind kind) { return AuthStatus{kind, std::nullopt, {}}; }

bool store_locked(const database::app::AppSecretStore& store) {
  auto key = store.credential_key();
  return key && key->kind == database::storage::CredentialKeyKind::Locked;
}

}  // namespace

std::string serialize_auth_status(const AuthStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = status_tag(status.kind);
  if (status.kind == AuthStatusKind::authenticated && status.user) {
    personal::write_user_json(*status.user, out["user"]);
    out["sessionId"] = status.session_id;
  }
  return out.dump();
}

const std::string& app_session_id() {
  static const std::string id = new_uuid_v4();
  return id;
}

Status validate_account_user_id(std::string_view id) {
  if (!platform::is_valid_user_id(id)) return fail("The account service returned an invalid user ID");
  return {};
}

AuthStatus auth_status_of_stored(std::string_view text) {
  std::vector<RepeatedKey> repeated;
  auto parsed = parse_ordered_json_noting_repeats(text, repeated);
  if (!parsed) return of(AuthStatusKind::expired);
  AuthStatus status = of(AuthStatusKind::expired);
  [&] {
    // A record of another shape still has its texts wiped below.
    if (!parsed->is_object()) return;
    // The two members read here may not be given twice, nor may the user record's own fields; the members
    // the status skips (the cloud session and the rest) may repeat anything, as they are never read.
    const std::array<std::string, 1> user_at = {"user"};
    for (const RepeatedKey& repeat : repeated) {
      const bool read_here = repeat.object.empty() ? repeat.key == "user" || repeat.key == "verified_at"
                                                   : repeat.object.front() == "user";
      if (read_here && !personal::user_repeat_allowed(repeat, user_at)) return;
    }
    auto user = parsed->find("user");
    auto verified = parsed->find("verified_at");
    if (user == parsed->end() || user->is_null()) return;
    if (verified != parsed->end() && !verified->is_null() && !verified->is_number_unsigned()) return;
    // The status reads an unexpected email_verified as absent rather than refusing the user.
    if (auto flag = user->find("email_verified"); user->is_object() && flag != user->end() && !flag->is_boolean()) {
      user->erase("email_verified");
    }
    auto read = personal::read_user_json(*user);
    if (!read || !validate_account_user_id(read->id)) return;
    if (verified == parsed->end() || verified->is_null()) return;
    status = AuthStatus{AuthStatusKind::authenticated, std::move(*read), app_session_id()};
  }();
  wipe_json_texts(*parsed);
  return status;
}

Task<Result<AuthStatus>> stored_auth_status(const database::app::AppSecretStore& store) {
  if (store_locked(store)) co_return of(AuthStatusKind::credentials_locked);
  auto stored = co_await store.read_secret(std::string(accounts::kPersonalCredentialSecret));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!*stored) co_return of(AuthStatusKind::signed_out);
  AuthStatus status = auth_status_of_stored(**stored);
  wipe_string(**stored);
  co_return status;
}

Result<AuthStatus> auth_status_for_account_error(std::string_view error_text) {
  if (error_text == "Your saved account needs online verification") return of(AuthStatusKind::verification_required);
  if (error_text == "Encrypted profile cannot be unlocked") return of(AuthStatusKind::storage_locked);
  if (error_text == "Secure storage requires macOS or Windows") return of(AuthStatusKind::storage_unsupported);
  return fail(std::string(error_text));
}

namespace {

// The account context's failure for a database that did not open: the storage error kind nearest the
// outside of the chain decides.
Error account_error_of_open_failure(const Error& error) {
  using database::encrypted::EncryptedDatabaseError;
  auto kind = database::encrypted::encrypted_database_error_kind(error);
  if (!kind) return Error(error.what());
  switch (*kind) {
    case EncryptedDatabaseError::KeyMissing:
    case EncryptedDatabaseError::KeyInvalid:
    case EncryptedDatabaseError::KeyUnavailable: return Error("Encrypted profile cannot be unlocked");
    case EncryptedDatabaseError::Unsupported: return Error("Secure storage requires macOS or Windows");
    case EncryptedDatabaseError::UnknownFormat:
      return Error(std::string(database::encrypted::encrypted_database_error_text(*kind)));
    case EncryptedDatabaseError::Migration: break;
  }
  return Error(error.what());
}

}  // namespace

Task<Result<std::optional<std::string>>> load_account_session(std::optional<std::string> expected_user,
                                                              std::filesystem::path profile_dir) {
  auto opened = co_await database::app::open_app_database_connection(profile_dir / "data" / "app.sqlite");
  if (!opened) co_return std::unexpected(account_error_of_open_failure(opened.error()));
  database::app::AppSecretStore store(*opened);
  const bool locked = store_locked(store);
  if (!locked) co_await database::app::protect_legacy_credentials(profile_dir, store);
  Result<AuthStatus> status = co_await stored_auth_status(store);
  if (Status closed = opened->connection().close(); !closed) co_return std::unexpected(closed.error());
  if (!status) co_return std::unexpected(std::move(status).error());
  switch (status->kind) {
    case AuthStatusKind::authenticated: co_return std::optional<std::string>(status->user->id);
    case AuthStatusKind::credentials_locked: co_return expected_user;
    default: co_return std::optional<std::string>();
  }
}

Task<Result<AuthStatus>> get_auth_session(const AuthServices& services) {
  auto credential_lock = co_await services.session->credential_lock().lock();
  if (auto account = platform::current_account_id(); !account) {
    const std::string why = account.error().what();
    if (why != "Account has not been initialized" && why != "Sign in before accessing personal data") {
      co_return auth_status_for_account_error(why);
    }
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(auto current, accounts::read_current_user());
  if (!current) co_return of(AuthStatusKind::signed_out);
  auto pending = accounts::has_pending_personal_clear(*current);
  if (!pending) co_return std::unexpected(std::move(pending).error());
  if (*pending) co_return of(AuthStatusKind::signed_out);
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string process_account, platform::current_account_id());
  if (process_account != *current) co_return fail(std::string(kRestartText));
  auto store = auth_secret_store(services);
  if (!store) co_return std::unexpected(std::move(store).error());
  if (store_locked(*store)) co_return of(AuthStatusKind::credentials_locked);
  auto stored = co_await store->read_secret(std::string(accounts::kPersonalCredentialSecret));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!*stored) co_return of(AuthStatusKind::signed_out);
  // The interface's status reads the whole stored record, which must also hold an enrolled cloud session.
  auto profile = personal::parse_stored_credential(**stored);
  wipe_string(**stored);
  AuthStatus status = of(AuthStatusKind::expired);
  if (profile && profile->cloud && validate_account_user_id(profile->user.id)) {
    status = AuthStatus{AuthStatusKind::authenticated, std::move(profile->user), app_session_id()};
  }
  if (status.kind == AuthStatusKind::authenticated && status.user->id != process_account) {
    co_return fail(std::string(kRestartText));
  }
  co_return status;
}

}  // namespace tavrin::auth
