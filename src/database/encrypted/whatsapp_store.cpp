#include "database/encrypted/whatsapp_store.hpp"

#include <chrono>
#include <system_error>

#include "database/app/db.hpp"
#include "database/encrypted/encrypted_open.hpp"
#include "database/encrypted/outcome_events.hpp"
#include "database/storage/private_storage.hpp"
#include "platform/account_context.hpp"

namespace tavrin::database::encrypted {

Status key_whatsapp_connection(Connection& conn, std::string_view key_text) {
  TAVRIN_RETURN_IF_ERROR(conn.exec("PRAGMA busy_timeout=10000;"));
  TAVRIN_RETURN_IF_ERROR(keep_log_on_close(conn, true));
  // Raw-key form, as every other database of the system is keyed.
  SecretBytes statement = SecretBytes::joined({"PRAGMA key = \"x'", key_text, "'\";"});
  conn.mark_keyed();
  Status keyed = conn.exec(statement.as_string_view());
  statement.clear();
  TAVRIN_RETURN_IF_ERROR(keyed);
  TAVRIN_RETURN_IF_ERROR(
      conn.exec("PRAGMA cipher_log_level=ERROR; PRAGMA cipher_memory_security=ON; PRAGMA temp_store=MEMORY;"));
  // With a wrong key SQLite fails here ("file is not a database").
  TAVRIN_RETURN_IF_ERROR(conn.exec("SELECT count(*) FROM sqlite_master;"));
  return keep_log_on_close(conn, false);
}

Status WhatsAppConnectionHook::key_once(Connection& conn) && {
  Status keyed = key_whatsapp_connection(conn, key_text_.as_string_view());
  key_text_.clear();
  return keyed;
}

Result<std::filesystem::path> whatsapp_database_path() {
  auto account = platform::current_account_id();
  if (!account) return fail("tavrin home is unavailable");
  auto profile = platform::profile_dir_for_user(*account);
  if (!profile) return fail("tavrin home is unavailable");
  std::filesystem::path data = *profile / "data";
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) return fail("create whatsapp session dir: " + storage::os_error_text(ec.value()));
  return data / "whatsapp.sqlite";
}

WhatsAppStoreConfig set_whatsapp_connection_hook(WhatsAppStoreConfig config, SecretBytes key_text) {
  config.connection_hook = std::make_shared<const WhatsAppConnectionHook>(std::move(key_text));
  return config;
}

Result<Connection> open_whatsapp_store_connection(const WhatsAppStoreConfig& config) {
  // Without a hook the connection would reach the file unkeyed.
  if (!config.connection_hook) return fail("WhatsApp session store has no keying hook");
  // Owner-only from its first byte, as the other stores are (its log files take its mode), rather than
  // SQLite's default, which lets every user read it.
  TAVRIN_RETURN_IF_ERROR(app::create_private_database_file(config.path));
  TAVRIN_ASSIGN_OR_RETURN(Connection conn, Connection::open(config.path));
  TAVRIN_RETURN_IF_ERROR((*config.connection_hook)(conn));
  return conn;
}

Error whatsapp_session_unavailable_error(const Error& /*cause*/) { return Error(std::string(kWhatsAppSessionUnavailable)); }

Task<Status> open_whatsapp_session_store(WhatsAppStoreConfig config, WhatsAppStoreOpen open_store) {
  auto path = whatsapp_database_path();
  if (!path) co_return fail(std::move(path).error());
  const std::shared_ptr<const Clock> clock = config.clock;
  const auto start = clock->monotonic_now();

  storage::DeviceFileKey& keys = storage::user_device_file_key();
  Result<SecretBytes> key = co_await ensure_database_key_on_worker(*path, keys);

  Status result;
  if (!key) {
    result = fail(std::move(key).error());
  } else {
    config.path = *path;
    config = set_whatsapp_connection_hook(std::move(config), std::move(*key));
    Status opened = fail("store open did not run");
    try {
      auto open_step = [&config, &open_store] { return open_store(config); };
      opened = co_await run_blocking(std::move(open_step));
    } catch (...) {
      opened = fail("store open failed");
    }
    if (!opened) result = fail(whatsapp_session_unavailable_error(opened.error()));
  }

  record_storage_open_result(*keys.outcomes(), *path, clock->monotonic_now() - start, result ? nullptr : &result.error());
  co_return result;
}

}  // namespace tavrin::database::encrypted
