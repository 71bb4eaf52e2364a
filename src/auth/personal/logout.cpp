#include "auth/personal/logout.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "accounts/account_startup.hpp"
#include "accounts/personal_credential.hpp"
#include "auth/personal/key.hpp"
#include "auth/personal/retirement.hpp"
#include "auth/personal/session.hpp"
#include "auth/personal/transport.hpp"
#include "auth/sign_in_settings.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/secret_wipe.hpp"
#include "core/text.hpp"
#include "database/app/db.hpp"
#include "database/app/secret_store.hpp"
#include "database/app/secrets.hpp"
#include "database/encrypted/encrypted_database_error.hpp"
#include "database/storage/private_storage.hpp"
#include "database/storage/sealed_file.hpp"
#include "platform/account_context.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::auth::personal {
namespace {

namespace fs = std::filesystem;
using database::app::AppDatabase;
using database::app::AppSecretStore;

constexpr std::string_view kStorageUnavailable = "Account storage unavailable";
constexpr std::string_view kClearFailed = "Cannot clear sign-out state";
constexpr std::string_view kCredentialSecret = accounts::kPersonalCredentialSecret;

Result<fs::path> data_root() {
  auto root = platform::app_data_root();
  if (!root) return fail(std::string(kStorageUnavailable));
  return *root;
}

bool secret_store_locked(const Error& error) {
  return database::app::secret_failure_kind(error) == database::app::SecretFailureKind::storage_unavailable;
}

Result<std::vector<fs::path>> list_marker_folder(const fs::path& dir, bool (*counts)(std::string_view)) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return fail("Cannot inspect pending sign-out");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Cannot read pending sign-out");
    std::error_code kind_ec;
    const auto status = it->symlink_status(kind_ec);
    if (kind_ec) return fail("Cannot read pending sign-out");
    const std::string name = it->path().filename().string();
    if (fs::is_regular_file(status) && is_valid_utf8(name) && counts(name)) out.push_back(it->path());
  }
  if (ec) return fail("Cannot read pending sign-out");
  return out;
}

bool is_uuid_name(std::string_view name) { return Uuid::parse(name).has_value(); }
bool is_account_name(std::string_view name) { return platform::is_valid_user_id(name); }

// Steps 4 to 7 of the clearing, on an open connection.
Task<Status> clear_stored_credential(AppDatabase db, const AuthServices& services) {
  const std::shared_ptr<const AuthAnalytics> analytics = services.analytics;
  AppSecretStore store(db);
  auto stored = co_await store.read_secret(std::string(kCredentialSecret));
  std::optional<Credentials> cloud;
  if (!stored) {
    if (secret_store_locked(stored.error())) co_return fail(std::string(kKeyStoreLockedText));
    // A credential that cannot be read has a session that cannot be revoked; the user hears of it once.
    TAVRIN_CO_RETURN_IF_ERROR(mark_sign_out_unconfirmed(services));
  } else if (*stored) {
    auto profile = parse_stored_credential(**stored);
    bool unreadable_session = false;
    if (profile) {
      cloud = std::move(profile->cloud);
    } else {
      auto generic = parse_json(**stored);
      unreadable_session = !(generic && generic->is_object() && !generic->contains("cloud"));
    }
    wipe_string(**stored);
    if (unreadable_session) TAVRIN_CO_RETURN_IF_ERROR(mark_sign_out_unconfirmed(services));
  }
  if (cloud) TAVRIN_CO_RETURN_IF_ERROR(queue_session_revocation(*cloud));
  Task<Status> removing = store.remove_secret(std::string(kCredentialSecret));
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(removing));
  if (cloud) retire_device_key(cloud->key, auth_key_store(services), analytics.get());
  co_return Status{};
}

enum class RecordClass { revoke, not_needed, retry_later, give_up };

struct Classified {
  RecordClass kind = RecordClass::retry_later;
  WipedString handle;
};

// Whether a replaced session still has to be revoked: never while it is the account's live session.
Task<RecordClass> classify_replacement(std::string account, Uuid session) {
  auto profile_dir = platform::profile_dir_for_user(account);
  if (!profile_dir) co_return RecordClass::give_up;
  const fs::path database = *profile_dir / "data" / "app.sqlite";
  std::error_code ec;
  const bool exists = fs::exists(database, ec);
  if (ec) co_return RecordClass::retry_later;
  if (!exists) co_return RecordClass::revoke;
  auto opened = co_await database::app::open_app_database_connection(database);
  if (!opened) {
    co_return credential_database_never_readable(opened.error()) ? RecordClass::give_up : RecordClass::retry_later;
  }
  AppSecretStore store(*opened);
  auto stored = co_await store.read_secret(std::string(kCredentialSecret));
  (void)opened->connection().close();
  if (!stored) co_return secret_store_locked(stored.error()) ? RecordClass::retry_later : RecordClass::give_up;
  if (!*stored) co_return RecordClass::revoke;
  auto parsed = parse_stored_credential(**stored);
  wipe_string(**stored);
  if (!parsed) co_return RecordClass::give_up;
  if (parsed->cloud && parsed->cloud->session_id == session) co_return RecordClass::not_needed;
  co_return RecordClass::revoke;
}

Task<Classified> classify_record(const fs::path& path) {
  Classified out;
  auto opened = database::storage::read_sealed_file_if_present(path);
  if (!opened) {
    out.kind = opened.error().locked ? RecordClass::retry_later : RecordClass::give_up;
    co_return out;
  }
  if (!*opened) {
    out.kind = RecordClass::not_needed;
    co_return out;
  }
  std::string payload((*opened)->as_string_view());
  if (payload.empty() || payload.front() != '{') {
    if (!is_valid_utf8(payload)) {
      wipe_string(payload);
      out.kind = RecordClass::give_up;
      co_return out;
    }
    out.handle = WipedString(std::move(payload));
  } else {
    auto parsed = parse_ordered_json_strict(payload);
    wipe_string(payload);
    auto session = Uuid::parse(path.filename().string());
    if (!parsed || !parsed->is_object() || !session || !(*parsed)["account"].is_string() ||
        !(*parsed)["handle"].is_string()) {
      out.kind = RecordClass::give_up;
      co_return out;
    }
    const std::string account = (*parsed)["account"].get<std::string>();
    out.handle = WipedString((*parsed)["handle"].get<std::string>());
    wipe_string((*parsed)["handle"].get_ref<std::string&>());
    Task<RecordClass> checking = classify_replacement(account, *session);
    out.kind = co_await std::move(checking);
    if (out.kind != RecordClass::revoke) co_return out;
  }
  out.kind = is_valid_revocation_handle(out.handle.str()) ? RecordClass::revoke : RecordClass::give_up;
  co_return out;
}

}  // namespace

bool credential_database_never_readable(const Error& open_failure) {
  using database::encrypted::EncryptedDatabaseError;
  const std::optional<EncryptedDatabaseError> kind = database::encrypted::encrypted_database_error_kind(open_failure);
  return kind == EncryptedDatabaseError::KeyMissing || kind == EncryptedDatabaseError::KeyInvalid ||
         kind == EncryptedDatabaseError::UnknownFormat;
}

Result<fs::path> pending_sign_out_dir() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path root, data_root());
  return root / "pending-personal-logout";
}

Result<fs::path> unconfirmed_marker_path() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path root, data_root());
  return root / "unconfirmed-personal-logout";
}

Status queue_session_revocation(const Credentials& cloud) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path dir, pending_sign_out_dir());
  return database::storage::write_sealed_file(dir / cloud.session_id.to_string(), byte_view(cloud.revocation_handle));
}

Result<std::vector<fs::path>> list_pending_sign_outs() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path dir, pending_sign_out_dir());
  return list_marker_folder(dir, &is_uuid_name);
}

Result<std::vector<fs::path>> list_pending_clears() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path root, data_root());
  return list_marker_folder(root / "pending-personal-clear", &is_account_name);
}

Result<bool> has_pending_personal_sign_out() {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<fs::path> sign_outs, list_pending_sign_outs());
  if (!sign_outs.empty()) return true;
  TAVRIN_ASSIGN_OR_RETURN(std::vector<fs::path> clears, list_pending_clears());
  return !clears.empty();
}

Status remove_sign_out_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(std::string(kClearFailed));
  return {};
}

bool is_valid_revocation_handle(std::string_view handle) {
  if (handle.size() != 43) return false;
  auto decoded = base64url_decode(handle, Base64Padding::forbidden);
  if (!decoded) return false;
  const bool ok = decoded->size() == 32;
  wipe_bytes(std::move(*decoded));
  return ok;
}

Status mark_sign_out_unconfirmed(const AuthServices& services) {
  std::lock_guard lock(services.session->sign_out_lock());
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, unconfirmed_marker_path());
  return database::storage::write_private_file(path, new_uuid_v4());
}

Result<std::optional<std::string>> read_unconfirmed_sign_out() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, unconfirmed_marker_path());
  auto text = read_state_file(path, 4096);
  if (!text) {
    if (is_not_found(text.error())) return std::optional<std::string>();
    return fail("Cannot read cloud sign-out status");
  }
  if (!is_valid_utf8(*text)) return fail("Cannot read cloud sign-out status");
  return std::optional<std::string>(std::move(*text));
}

Status acknowledge_unconfirmed_sign_out(std::string_view id, const AuthServices& services) {
  std::lock_guard lock(services.session->sign_out_lock());
  TAVRIN_ASSIGN_OR_RETURN(auto current, read_unconfirmed_sign_out());
  if (!current || *current != id) return {};
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, unconfirmed_marker_path());
  return remove_sign_out_file(path);
}

Task<bool> send_logout_request(std::string handle, const AuthServices& services) {
  WipedString held(std::move(handle));
  if (!is_valid_revocation_handle(held.str())) co_return false;
  auto client = auth_cloud_client(services);
  if (!client) co_return false;
  auto origin = maker_api_url("/auth/v2/logout", services.maker_api_base);
  if (!origin) co_return false;
  auto url = checked_auth_origin(std::move(*origin));
  if (!url) co_return false;
  HttpClientRequest request("POST", *url);
  nlohmann::ordered_json body = {{"revocation_handle", held.str()}};
  request.body = body.dump();
  wipe_string(body["revocation_handle"].get_ref<std::string&>());
  request.set_header("Content-Type", "application/json");
  request.timeout = services.timings.logout_timeout;
  Task<Result<HttpClientResponse>> sending = client->send(std::move(request));
  auto response = co_await std::move(sending);
  co_return response && response->status == 204;
}

Status mark_local_sign_out(std::string_view account_id, const AuthServices& services) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path marker, accounts::pending_clear_marker_path(account_id));
  {
    std::lock_guard lock(services.session->sign_out_lock());
    // From here on the sign-out is durable: whatever fails below, the completion loop finishes it.
    TAVRIN_RETURN_IF_ERROR(database::storage::write_private_file(marker, std::string_view("logout")));
  }
  services.session->invalidate_credentials();
  return accounts::write_current_user(std::nullopt);
}

Task<Status> sign_out_local_account(std::string account_id, const AuthServices& services) {
  TAVRIN_CO_RETURN_IF_ERROR(mark_local_sign_out(account_id, services));
  co_return co_await clear_local_account(std::move(account_id), services);
}

Task<Status> clear_local_account(std::string account_id, const AuthServices& services) {
  TAVRIN_CO_ASSIGN_OR_RETURN(auto current, accounts::read_current_user());
  if (current && *current == account_id) {
    services.session->invalidate_credentials();
    TAVRIN_CO_RETURN_IF_ERROR(accounts::write_current_user(std::nullopt));
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(fs::path profile, platform::profile_dir_for_user(account_id));
  const fs::path database = profile / "data" / "app.sqlite";
  std::error_code ec;
  const bool exists = fs::exists(database, ec);
  if (ec) co_return fail(ec.message());
  if (exists) {
    auto opened = co_await database::app::open_app_database_connection(database);
    if (!opened) {
      if (!credential_database_never_readable(opened.error())) co_return std::unexpected(std::move(opened).error());
      TAVRIN_CO_RETURN_IF_ERROR(mark_sign_out_unconfirmed(services));
    } else {
      Task<Status> clearing = clear_stored_credential(*opened, services);
      Status cleared = co_await std::move(clearing);
      (void)opened->connection().close();
      if (!cleared) co_return cleared;
    }
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(fs::path marker, accounts::pending_clear_marker_path(account_id));
  co_return remove_sign_out_file(marker);
}

Task<void> complete_pending_sign_outs_once(const AuthServices& services) {
  // Unfinished clearings first; a busy credential lock ends this phase until the next pass.
  if (auto clears = list_pending_clears()) {
    for (const fs::path& marker : *clears) {
      auto lock = services.session->credential_lock().try_lock();
      if (!lock) break;
      const std::string account = marker.filename().string();
      auto pending = accounts::has_pending_personal_clear(account);
      if (!pending || !*pending) continue;
      Task<Status> clearing = clear_local_account(account, services);
      (void)co_await std::move(clearing);
    }
  }
  auto records = list_pending_sign_outs();
  if (!records) co_return;
  for (const fs::path& record : *records) {
    auto lock = services.session->credential_lock().try_lock();
    if (!lock) continue;
    Task<Classified> classifying = classify_record(record);
    Classified found = co_await std::move(classifying);
    switch (found.kind) {
      case RecordClass::not_needed:
        if (!remove_sign_out_file(record)) co_return;
        break;
      case RecordClass::retry_later:
        break;
      case RecordClass::give_up:
        if (!mark_sign_out_unconfirmed(services) || !remove_sign_out_file(record)) co_return;
        break;
      case RecordClass::revoke: {
        lock.reset();
        // Sent without the lock: no sign-in or sign-out waits on the network.
        Task<bool> sending = send_logout_request(std::string(found.handle.str()), services);
        // Awaited on a statement of its own: GCC 12 reads a value awaited inside a && condition wrongly.
        const bool confirmed = co_await std::move(sending);
        // A confirmed record that stays where it is ends the pass, as any failed deletion does.
        if (confirmed && !remove_sign_out_file(record)) co_return;
        break;
      }
    }
  }
}

Task<void> complete_pending_sign_outs(std::chrono::milliseconds pause, const AuthServices& services) {
  while (true) {
    co_await complete_pending_sign_outs_once(services);
    co_await sleep_for(pause);
  }
}

}  // namespace tavrin::auth::personal
