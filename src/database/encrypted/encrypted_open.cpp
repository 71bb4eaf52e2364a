#include "database/encrypted/encrypted_open.hpp"

#include <chrono>
#include <exception>

#include <sqlite3.h>

#include "core/wire/secret_bytes.hpp"
#include "database/encrypted/key_files.hpp"
#include "database/encrypted/outcome_events.hpp"

namespace tavrin::database::encrypted {

Status keep_log_on_close(Connection& conn, bool keep) {
  if (int rc = sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, keep ? 1 : 0, nullptr);
      rc != SQLITE_OK) {
    return fail(conn.last_error(rc));
  }
  return {};
}

Status check_sqlcipher_key(Connection& conn, std::string_view key_text) {
  TAVRIN_RETURN_IF_ERROR(conn.set_busy_timeout(std::chrono::seconds(10)));
  TAVRIN_RETURN_IF_ERROR(keep_log_on_close(conn, true));
  // Raw-key form: the 32 bytes are the key itself; nothing is derived from a passphrase.
  SecretBytes statement = SecretBytes::joined({"PRAGMA key = \"x'", key_text, "'\";"});
  conn.mark_keyed();
  Status keyed = conn.exec(statement.as_string_view());
  statement.clear();
  TAVRIN_RETURN_IF_ERROR(keyed);

  {
    auto version = conn.prepare("PRAGMA cipher_version");
    if (!version) return fail(std::move(version).error().add_context("SQLCipher support is required"));
    auto row = version->step();
    if (!row) return fail(std::move(row).error().add_context("SQLCipher support is required"));
    // A SQLite without the cipher answers with no row.
    if (!*row) return fail(Error("Query returned no rows").add_context("SQLCipher support is required"));
    auto text = version->get_optional_text(0);
    if (!text || !*text || (*text)->empty()) return fail("SQLCipher support is required");
  }
  // The proof: with a wrong key SQLite fails here ("file is not a database").
  TAVRIN_RETURN_IF_ERROR(conn.query_int64("SELECT count(*) FROM sqlite_master"));
  TAVRIN_RETURN_IF_ERROR(keep_log_on_close(conn, false));
  return conn.exec("PRAGMA cipher_log_level=ERROR; PRAGMA cipher_memory_security=ON; PRAGMA temp_store=MEMORY;");
}

Task<Result<SecretBytes>> ensure_database_key_on_worker(std::filesystem::path database,
                                                        storage::DeviceFileKey& keys) {
  try {
    auto key_step = [database, &keys] { return ensure_database_key(database, keys); };
    co_return co_await run_blocking(std::move(key_step));
  } catch (const std::exception& e) {
    co_return fail(Error(e.what()).add_context("database key step failed"));
  } catch (...) {
    co_return fail("database key step failed");
  }
}

Task<Result<DatabaseHandle>> open_encrypted_connection(std::filesystem::path database,
                                                       storage::DeviceFileKey& keys) {
  const Clock& clock = *keys.clock();
  const auto start = clock.monotonic_now();
  Result<DatabaseHandle> result = fail("open did not run");

  Result<SecretBytes> key = co_await ensure_database_key_on_worker(database, keys);

  if (!key) {
    result = fail(std::move(key).error());
  } else if (auto handle = DatabaseHandle::open(database.string()); !handle) {
    key->clear();
    result = fail(std::move(handle).error());
  } else {
    // The key text moves to the connection's thread and is wiped there once the connection is keyed.
    auto unlock = [key_text = std::move(*key)](Connection& conn) mutable -> Status {
      Status checked = check_sqlcipher_key(conn, key_text.as_string_view());
      key_text.clear();
      TAVRIN_RETURN_IF_ERROR(checked);
      // A new database gets its first page now: a keyed file that stays empty until its first write reads,
      // to the next key step, like an encrypted database something emptied.
      TAVRIN_ASSIGN_OR_RETURN(std::int64_t pages, conn.query_int64("PRAGMA page_count"));
      if (pages == 0) return conn.exec("PRAGMA user_version = 0;");
      return {};
    };
    Status checked = co_await handle->call(std::move(unlock));
    if (checked) {
      result = std::move(*handle);
    } else if (auto closed = handle->close(); !closed) {
      result = fail(std::move(closed).error().add_context("close database after failed unlock"));
    } else {
      result = fail(std::move(checked).error());
    }
  }

  record_storage_open_result(*keys.outcomes(), database, clock.monotonic_now() - start,
                             result ? nullptr : &result.error());
  co_return result;
}

Task<Result<std::vector<DatabaseHandle>>> open_encrypted_readers(std::filesystem::path database, std::size_t count,
                                                                  storage::DeviceFileKey& keys) {
  std::vector<DatabaseHandle> readers;
  if (count == 0) co_return readers;
  Result<SecretBytes> key = co_await ensure_database_key_on_worker(database, keys);
  if (!key) co_return fail(std::move(key).error());
  readers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto handle = DatabaseHandle::open(database.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!handle) {
      key->clear();
      co_return fail(std::move(handle).error());
    }
    auto unlock = [key_text = SecretBytes::from_string(key->as_string_view())](Connection& conn) mutable -> Status {
      Status checked = check_sqlcipher_key(conn, key_text.as_string_view());
      key_text.clear();
      return checked;
    };
    if (Status checked = co_await handle->call(std::move(unlock)); !checked) {
      key->clear();
      ignore_error(handle->close(), "the failed unlock is the error reported");
      co_return fail(std::move(checked).error());
    }
    readers.push_back(std::move(*handle));
  }
  key->clear();
  co_return readers;
}

}  // namespace tavrin::database::encrypted
