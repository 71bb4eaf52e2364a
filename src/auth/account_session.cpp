#include "auth/account_session.hpp"

#include <nlohmann/json.hpp>

#include "accounts/account_startup.hpp"
#include "auth/personal/logout.hpp"
#include "auth/personal/session.hpp"
#include "auth/session.hpp"
#include "core/secret_wipe.hpp"
#include "database/storage/sealed_file.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::auth {

Task<Result<accounts::AccountStartup>> init_account_context(accounts::LegacyDataMoveServices legacy_data,
                                                             const AuthServices& auth) {
  auto credential_lock = co_await auth.session->credential_lock().lock();
  accounts::AccountStartupServices services{.load_session = load_account_session, .legacy_data = std::move(legacy_data)};
  Task<Result<accounts::AccountStartup>> loading = accounts::load_account_profile(std::move(services));
  co_return co_await std::move(loading);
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

Task<Status> finish_pending_personal_clear(std::string account_id, const AuthServices& services) {
  co_return co_await personal::clear_local_account(std::move(account_id), services);
}

}  // namespace tavrin::auth
