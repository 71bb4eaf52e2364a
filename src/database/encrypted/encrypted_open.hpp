// The one road by which an encrypted database is opened: its key step (key file, lock, possible
// migration) on the blocking pool, then a database handle whose connection is keyed with the raw
// key and proven to open the file before anyone else uses it.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(DatabaseHandle db, co_await open_encrypted_connection(path, keys));
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/wire/secret_bytes.hpp"
#include "database/connection.hpp"
#include "database/database_thread.hpp"
#include "database/storage/device_file_key.hpp"

namespace tavrin::database::encrypted {

// Until a key is proven, closing the connection must not checkpoint its write-ahead log: under a wrong
// key the log's frames do not decrypt, SQLite takes the log for empty, and the checkpoint on close would
// delete it with every transaction it holds. `keep` true: the log is left as it is on close.
[[nodiscard]] Status keep_log_on_close(Connection& conn, bool keep);

// Keys `conn` with `key_text` (64 hex digits, used as the raw key), proves the key opens the file
// and sets the cipher's runtime settings. Runs on the thread that owns the connection. A connection whose
// check fails keeps the log on close.
[[nodiscard]] Status check_sqlcipher_key(Connection& conn, std::string_view key_text);

// ensure_database_key on the blocking pool; an exception there comes back as an error. `keys` outlives
// the call, here and below.
[[nodiscard]] Task<Result<SecretBytes>> ensure_database_key_on_worker(
    std::filesystem::path database, storage::DeviceFileKey& keys);

// Opens `database` as a keyed, verified database handle; reports the outcome ("opened") unless the
// failure was a migration's (already reported as "migrated", or deferred).
[[nodiscard]] Task<Result<DatabaseHandle>> open_encrypted_connection(
    std::filesystem::path database, storage::DeviceFileKey& keys);

// `count` read-only handles on `database`, keyed like open_encrypted_connection's, for reads beside a
// connection that has opened the file already (its key exists, so the key step only reads it).
[[nodiscard]] Task<Result<std::vector<DatabaseHandle>>> open_encrypted_readers(
    std::filesystem::path database, std::size_t count, storage::DeviceFileKey& keys);

}  // namespace tavrin::database::encrypted
