#include "auth/personal/pending_keys.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "accounts/personal_credential.hpp"
#include "auth/oauth.hpp"
#include "auth/personal/renewal.hpp"
#include "auth/personal/retirement.hpp"
#include "auth/personal/session.hpp"
#include "auth/personal/storage.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/secret_wipe.hpp"
#include "database/app/db.hpp"
#include "database/app/personal_enrollment.hpp"
#include "database/app/secret_store.hpp"
#include "database/storage/sealed_file.hpp"
#include "platform/account_context.hpp"

namespace tavrin::auth::personal {

Result<std::filesystem::path> pending_keys_path() { return database::app::pending_keys_path(); }

Status track_pending_key(std::string_view key_identifier, const std::optional<std::string>& account,
                         const Clock& clock) {
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path folder, pending_keys_path());
  auto uuid = database::app::canonical_uuid(key_identifier);
  if (!uuid) return fail("Invalid signing key reference");
  std::optional<std::string> account_uuid;
  if (account) {
    account_uuid = database::app::canonical_uuid(*account);
    if (!account_uuid) return fail("Cannot track enrollment key");
  }
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["created_at"] = unix_seconds(clock.system_now());
  entry["account"] = account_uuid ? nlohmann::ordered_json(*account_uuid) : nlohmann::ordered_json(nullptr);
  std::string text = entry.dump();
  Status written = database::storage::write_sealed_file(folder / *uuid, byte_view(text));
  wipe_string(text);
  return written;
}

}  // namespace tavrin::auth::personal

// ---- The recovery loop ------------------------------------------------------------------------------------

namespace tavrin::auth::personal {
namespace {

namespace fs = std::filesystem;

using RotationBackoff = SignInRecoveryState::Backoff;

// Step A: an attempt file or in-memory sign-in that reached 300 s ends with "expired".
Task<void> expire_sign_in_attempt(const AuthServices& services) {
  auto path = pending_sign_in_path();
  if (!path) co_return;
  auto guard = co_await services.sign_in->lock();
  const std::uint64_t now = sign_in_now_secs(services);
  // False when the file could not be settled: the pass then leaves the in-memory entries to the next one.
  const bool settled = [&] {
    auto loaded = load_pending_sign_in(*path, services);
    if (!loaded) return false;
    std::error_code ec;
    if (!*loaded) {
      // Present but unreadable as an attempt: damaged, and never completed.
      const bool present = fs::exists(*path, ec);
      if (ec) return false;
      if (present) fs::remove(*path, ec);
      return !ec;
    }
    if (!sign_in_expired((*loaded)->created_at, now)) return true;
    if (!consume_pending_sign_in(*path, **loaded)) return false;
    record_sign_in_outcome((*loaded)->reporting, "expired");
    if ((*loaded)->key) retire_device_key(*(*loaded)->key, auth_key_store(services), services.analytics.get());
    return true;
  }();
  if (settled) expire_sign_in_entries(*guard, now);
}

// Whether the account's stored credential still enrols the platform key `key_id`; none when that
// cannot be told now (the entry then stays).
Task<std::optional<bool>> key_in_use(std::string account, std::string key_id) {
  auto profile = platform::profile_dir_for_user(account);
  if (!profile) co_return std::nullopt;
  const fs::path database = *profile / "data" / "app.sqlite";
  std::error_code ec;
  const bool exists = fs::exists(database, ec);
  if (ec) co_return std::nullopt;
  if (!exists) co_return false;
  auto opened = co_await database::app::open_app_database_connection(database);
  if (!opened) co_return std::nullopt;
  database::app::AppSecretStore store(*opened);
  auto stored = co_await store.read_secret(std::string(accounts::kPersonalCredentialSecret));
  const bool closed = opened->connection().close().has_value();
  if (!stored) co_return std::nullopt;
  if (!*stored) co_return closed ? std::optional<bool>(false) : std::nullopt;
  // The decrypted credential is wiped on every way out, a failed close included.
  auto parsed = parse_stored_credential(**stored);
  wipe_string(**stored);
  if (!closed || !parsed) co_return std::nullopt;
  co_return parsed->cloud && parsed->cloud->key.kind == KeyKind::Platform &&
      database::app::canonical_uuid(parsed->cloud->key.material) == key_id;
}

// Step B: platform keys of entries older than 660 s that no credential uses are deleted.
Task<void> retire_unused_keys(const AuthServices& services) {
  auto folder = pending_keys_path();
  if (!folder) co_return;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) co_return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (!fs::is_regular_file(it->symlink_status(kind_ec)) || kind_ec) continue;
    if (!database::app::canonical_uuid(it->path().filename().string())) continue;
    entries.push_back(it->path());
  }
  const std::uint64_t now = sign_in_now_secs(services);
  for (const fs::path& entry : entries) {
    const std::string key_id = *database::app::canonical_uuid(entry.filename().string());
    auto opened = database::storage::read_sealed_file_if_present(entry);
    if (!opened || !*opened) continue;
    auto record = parse_json_strict((*opened)->as_string_view());
    opened->reset();
    if (!record || !record->is_object() || !(*record)["created_at"].is_number_unsigned()) continue;
    const std::uint64_t created = (*record)["created_at"].get<std::uint64_t>();
    if ((now > created ? now - created : 0) < kPendingKeyGraceSecs) continue;
    const auto& account = (*record)["account"];
    if (account.is_string()) {
      // The account names a profile folder only in its canonical form; a record naming no account
      // at all is unreadable and stays, rather than have its key judged unused.
      auto account_id = database::app::canonical_uuid(account.get<std::string>());
      if (!account_id) continue;
      Task<std::optional<bool>> checking = key_in_use(*account_id, key_id);
      auto in_use = co_await std::move(checking);
      if (!in_use) continue;
      if (*in_use) {
        database::app::remove_pending_personal_key(key_id);
        continue;
      }
    } else if (!account.is_null()) {
      continue;
    }
    if (delete_platform_key(key_id, auth_key_store(services))) database::app::remove_pending_personal_key(key_id);
  }
}

// Step C: a stored credential with an unfinished key change is renewed, which completes the change.
Task<void> finish_pending_key_change(SignInRecoveryState& state, const AuthServices& services) {
  std::optional<RotationBackoff>& backoff = state.backoff;
  auto gate = services.session->gate().try_lock();
  if (!gate) co_return;
  auto credential_lock = co_await services.session->credential_lock().lock();
  auto account = accounts::personal_cloud_account(services.credential_owner);
  if (!account) co_return;
  auto store = auth_secret_store(services);
  if (!store) co_return;
  auto stored = co_await read_personal_credential(*store, *account);
  if (!stored || !stored->profile.cloud || !stored->profile.cloud->rotation_pending) {
    backoff.reset();
    co_return;
  }
  const std::string digest = sha256_hex(byte_view(stored->stored_text.str()));
  const MonotonicTime now = services.clock->monotonic_now();
  if (backoff && backoff->digest == digest && now < backoff->next_attempt) co_return;
  std::optional<RotationBackoff> previous = std::exchange(backoff, std::nullopt);
  Task<Result<PersonalSession>> renewing = renew_personal_session(
      stored->profile, std::string(stored->stored_text.str()), *store, std::move(credential_lock), services);
  auto renewed = co_await std::move(renewing);
  if (renewed) co_return;
  const std::string why = renewed.error().what();
  if (why != kSigningFailedText && why != kKeyStoreLockedText) co_return;
  RotationBackoff next{digest, std::chrono::seconds(15), {}};
  if (previous && previous->digest == digest) next.delay = std::min(previous->delay * 2, std::chrono::seconds(900));
  next.next_attempt = services.clock->monotonic_now() + next.delay;
  backoff = std::move(next);
}

}  // namespace

Task<void> recover_pending_sign_in_state_once(SignInRecoveryState& state, const AuthServices& services) {
  {
    auto credential_lock = co_await services.session->credential_lock().lock();
    (void)settle_interrupted_sign_ins(services);
    co_await expire_sign_in_attempt(services);
    co_await retire_unused_keys(services);
  }
  co_await finish_pending_key_change(state, services);
}

Task<void> recover_pending_sign_in_state(std::chrono::milliseconds pause, const AuthServices& services) {
  SignInRecoveryState state;
  while (true) {
    co_await recover_pending_sign_in_state_once(state, services);
    co_await sleep_for(pause);
  }
}

}  // namespace tavrin::auth::personal
