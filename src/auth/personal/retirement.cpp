#include "auth/personal/retirement.hpp"

#include "accounts/personal_credential.hpp"
#include "auth/personal/pending_keys.hpp"
#include "auth/personal/storage.hpp"
#include "database/app/personal_enrollment.hpp"

namespace tavrin::auth::personal {

Task<Status> retire_enrolled_credential(PersonalSession session, bool key_lost, const AuthServices& services) {
  Task<AsyncMutex::Lock> locking = services.session->credential_lock().lock();
  AsyncMutex::Lock held = co_await std::move(locking);
  Task<Status> retiring = retire_enrolled_credential_locked(std::move(session), key_lost, services);
  co_return co_await std::move(retiring);
}

namespace {

Task<Status> retire_locked(PersonalSession session, bool key_lost, bool absent_is_done, const AuthServices& services);

}  // namespace

Task<Status> commit_pending_key_change(PersonalSession session, bool key_lost, const AuthServices& services) {
  Task<AsyncMutex::Lock> locking = services.session->credential_lock().lock();
  AsyncMutex::Lock held = co_await std::move(locking);
  Task<Status> retiring = retire_locked(std::move(session), key_lost, true, services);
  co_return co_await std::move(retiring);
}

Task<Status> retire_enrolled_credential_locked(PersonalSession session, bool key_lost, const AuthServices& services) {
  Task<Status> retiring = retire_locked(std::move(session), key_lost, false, services);
  co_return co_await std::move(retiring);
}

namespace {

Task<Status> retire_locked(PersonalSession session, bool key_lost, bool absent_is_done, const AuthServices& services) {
  if (session.generation != services.session->generation()) co_return fail(std::string(kSignInRequiredText));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string account, accounts::personal_cloud_account(services.credential_owner));
  if (account != session.account_id) co_return fail(std::string(kSignInRequiredText));
  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppSecretStore store, auth_secret_store(services));
  Task<Result<StoredCredential>> reading = read_personal_credential(store, session.account_id);
  auto read = co_await std::move(reading);
  if (!read) {
    if (absent_is_done && read.error().what() == kSignInRequiredText) co_return Status{};
    co_return std::unexpected(std::move(read).error());
  }
  StoredCredential stored = std::move(*read);
  // The verdict was about a credential that has since been replaced or removed.
  if (stored.profile.cloud->session_id != session.session_id) co_return Status{};

  Profile changed = stored.profile;
  if (key_lost) {
    changed.cloud->rotation_pending = false;
    changed.cloud->key_lost = true;
    Task<Result<std::string>> storing = store_personal_credential(store, stored.stored_text.str(), std::move(changed));
    auto written = co_await std::move(storing);
    if (!written) co_return std::unexpected(std::move(written).error());
    WipedString discard(std::move(*written));
    services.session->invalidate_credentials();
    co_return Status{};
  }
  std::optional<Credentials> taken = std::move(changed.cloud);
  changed.cloud.reset();
  Task<Result<std::string>> storing = store_personal_credential(store, stored.stored_text.str(), std::move(changed));
  auto written = co_await std::move(storing);
  if (!written) co_return std::unexpected(std::move(written).error());
  WipedString discard(std::move(*written));
  retire_device_key(taken->key, auth_key_store(services), services.analytics.get());
  taken.reset();
  services.session->invalidate_credentials();
  co_return Status{};
}

}  // namespace

void retire_device_key(const Key& key, PlatformKeyStore& store, const AuthAnalytics* analytics) {
  if (key.kind != KeyKind::Platform) return;
  auto report = key_failure_report(analytics);
  Status deleted = delete_platform_key(key.material, store);
  if (deleted) {
    database::app::remove_pending_personal_key(key.material);
    return;
  }
  if (report) (void)record_key_store_failure(*report, "retire", key_failure_type(deleted.error().message()));
  (void)track_pending_key(key.material, std::nullopt);
}

}  // namespace tavrin::auth::personal
