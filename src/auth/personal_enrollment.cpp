#include "auth/personal_enrollment.hpp"

#include <cstdio>

#include "accounts/account_data_tree.hpp"
#include "accounts/legacy_data.hpp"
#include "accounts/account_startup.hpp"
#include "auth/account_session.hpp"
#include "auth/personal/pending_keys.hpp"
#include "auth/personal/retirement.hpp"
#include "core/secret_wipe.hpp"
#include "database/app/db.hpp"
#include "database/app/legacy_credentials.hpp"
#include "database/app/personal_enrollment.hpp"
#include "database/app/secret_store.hpp"
#include "database/connection.hpp"
#include "platform/account_context.hpp"

namespace tavrin::auth {

namespace {

using database::app::AppDatabase;
using personal::KeyKind;
using personal::Profile;

bool has_platform_key(const Profile& profile) {
  return profile.cloud && profile.cloud->key.kind == KeyKind::Platform;
}

// Steps after the database opened; the caller closes it whatever this answers.
Task<Status> enroll_in(AppDatabase db, const std::filesystem::path& profile, const Profile& credential,
                       const AuthServices& services) {
  const std::shared_ptr<const AuthAnalytics> analytics = services.analytics;
  database::app::AppSecretStore store(db);
  co_await database::app::protect_legacy_credentials(profile, store);

  auto stored = co_await store.read_secret(std::string(database::app::kPersonalCredentialKey));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  std::optional<Profile> previous;
  if (*stored) {
    auto parsed = personal::parse_stored_credential(**stored);
    wipe_string(**stored);
    // A record on another key (or the new record on none) leaves a session and a key to retire.
    if (parsed && parsed->cloud && (!credential.cloud || parsed->cloud->key != credential.cloud->key)) {
      previous = std::move(*parsed);
    }
  }

  const std::string& account_id = credential.user.id;
  if (previous) {
    TAVRIN_CO_RETURN_IF_ERROR(save_pending_sign_out(account_id, *previous));
    if (has_platform_key(*previous)) {
      if (!database::app::canonical_uuid(account_id)) co_return fail("Invalid enrollment account");
      TAVRIN_CO_RETURN_IF_ERROR(personal::track_pending_key(previous->cloud->key.material, account_id, *db.clock()));
    }
  }
  bool tracked_new = false;
  if (has_platform_key(credential)) {
    if (!database::app::canonical_uuid(account_id)) co_return fail("Invalid enrollment account");
    // Tracked before the save, so a key whose record never lands is still retired later.
    TAVRIN_CO_RETURN_IF_ERROR(personal::track_pending_key(credential.cloud->key.material, account_id, *db.clock()));
    tracked_new = true;
  }

  TAVRIN_CO_ASSIGN_OR_RETURN(std::string text, personal::serialize_personal_credential(credential));
  auto save = [key = store.credential_key(), text = std::move(text), account_id](database::Connection& c) mutable {
    Status saved = database::app::save_enrollment_credentials(c, *key, text, account_id);
    wipe_string(text);
    return saved;
  };
  auto saved = co_await db.call(std::move(save));
  if (!saved) co_return fail(std::string(kEnrollmentSaveFailed));

  if (tracked_new) database::app::remove_pending_personal_key(credential.cloud->key.material);
  if (previous) personal::retire_device_key(previous->cloud->key, auth_key_store(services), analytics.get());
  co_return Status{};
}

}  // namespace

Task<Status> save_personal_enrollment(Profile credential, const AuthServices& services) {
  const std::string account_id = credential.user.id;
  if (!platform::is_valid_user_id(account_id)) co_return fail("The account service returned an invalid user ID");
  TAVRIN_CO_RETURN_IF_ERROR(accounts::prepare_account_data_tree(account_id));
  TAVRIN_CO_ASSIGN_OR_RETURN(bool pending_clear, accounts::has_pending_personal_clear(account_id));
  if (pending_clear) TAVRIN_CO_RETURN_IF_ERROR(co_await finish_pending_personal_clear(account_id, services));
  // The single-user layout's data reaches the first account before its new session is written beside it.
  TAVRIN_CO_RETURN_IF_ERROR(accounts::migrate_legacy_data(account_id, services.legacy_data));

  TAVRIN_CO_ASSIGN_OR_RETURN(std::filesystem::path profile, platform::profile_dir_for_user(account_id));
  auto opened = co_await database::app::open_app_database_connection(profile / "data" / "app.sqlite");
  if (!opened) co_return std::unexpected(std::move(opened).error());

  Status result = co_await enroll_in(*opened, profile, credential, services);
  if (!opened->connection().close()) std::fputs("[auth] enrollment database close failed\n", stderr);
  co_return result;
}

}  // namespace tavrin::auth
