#include "auth/account_session.hpp"

#include <nlohmann/json.hpp>

#include "auth/personal/logout.hpp"
#include "core/secret_wipe.hpp"
#include "database/app/db.hpp"
#include "database/app/legacy_credentials.hpp"
#include "database/app/personal_enrollment.hpp"
#include "database/app/secret_store.hpp"
#include "database/storage/sealed_file.hpp"
#include "platform/account_context.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::auth {

namespace {

// The current account's database is the process's shared handle; any other account's is opened for
// the call and closed after it.
struct AccountDatabase {
  database::app::AppDatabase db;
  bool owned = false;
};

Task<Result<AccountDatabase>> open_account_database(const std::filesystem::path& profile, std::string_view account_id) {
  auto current = platform::current_account_id();
  if (current && *current == account_id) {
    auto shared = co_await database::app::open_app_database();
    if (!shared) co_return std::unexpected(std::move(shared).error());
    co_return AccountDatabase{std::move(*shared), false};
  }
  auto opened = co_await database::app::open_app_database_connection(profile / "data" / "app.sqlite");
  if (!opened) co_return std::unexpected(std::move(opened).error());
  co_return AccountDatabase{std::move(*opened), true};
}

}  // namespace

Task<Result<std::optional<personal::Profile>>> load_account_session(std::string account_id) {
  TAVRIN_CO_ASSIGN_OR_RETURN(std::filesystem::path profile, platform::profile_dir_for_user(account_id));
  TAVRIN_CO_ASSIGN_OR_RETURN(AccountDatabase account, co_await open_account_database(profile, account_id));
  database::app::AppSecretStore store(account.db);
  co_await database::app::protect_legacy_credentials(profile, store);
  auto stored = co_await store.read_secret(std::string(database::app::kPersonalCredentialKey));
  if (account.owned) (void)account.db.connection().close();
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!*stored) co_return std::optional<personal::Profile>();
  auto parsed = personal::parse_stored_credential(**stored);
  wipe_string(**stored);
  if (!parsed) co_return std::optional<personal::Profile>();
  co_return std::optional<personal::Profile>(std::move(*parsed));
}

Status save_pending_sign_out(std::string_view account_id, const personal::Profile& previous) {
  auto root = platform::app_data_root();
  if (!root) return fail("Account storage unavailable");
  if (!previous.cloud) return fail("Cannot prepare previous session for revocation");
  const std::string session = previous.cloud->session_id.to_string();
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["account"] = std::string(account_id);
  record["handle"] = previous.cloud->revocation_handle;
  std::string text = record.dump();
  wipe_string(record["handle"].get_ref<std::string&>());
  Status written = database::storage::write_sealed_file(*root / "pending-personal-logout" / session, byte_view(text));
  wipe_string(text);
  return written;
}

Task<Status> finish_pending_personal_clear(std::string account_id) {
  co_return co_await personal::clear_local_account(std::move(account_id));
}

}  // namespace tavrin::auth
