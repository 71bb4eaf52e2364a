// The files beside an encrypted database and the step that turns a database path into its key:
//   <db>.key              the 32 key bytes, sealed for the key file's own name
//   <db>.encrypted        "SQLCipher 1\n": this database is (or is about to be) encrypted
//   <db>.encryption.lock  an OFD lock: exclusive while a key step (and any migration) runs, shared
//                         while a directly opened connection (apply_database_key_file) is in use
#pragma once

#include <filesystem>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/wire/secret_bytes.hpp"
#include "database/connection.hpp"
#include "database/storage/device_file_key.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::database::encrypted {

inline constexpr std::string_view kMarkerContent = "SQLCipher 1\n";

std::filesystem::path key_file_path(const std::filesystem::path& database);
std::filesystem::path marker_file_path(const std::filesystem::path& database);
std::filesystem::path lock_file_path(const std::filesystem::path& database);

// 64 lower-case hex digits, two per byte, in byte order.
SecretBytes key_to_hex(ByteView key);

// True for an empty file or one that starts with the 16-byte SQLite header; an I/O error otherwise.
[[nodiscard]] Result<bool> is_plaintext_sqlite_file(const std::filesystem::path& path);

// The database's key text, creating the key for a new or plaintext database and migrating a
// plaintext database once (with the retry back-off after failures). The key file is sealed with the
// device file key of `keys`. Blocking: run it on a worker.
[[nodiscard]] Result<SecretBytes> ensure_database_key(const std::filesystem::path& database,
                                                      storage::DeviceFileKey& keys);

// A shared hold on a database's lock file: while it is held no key step can migrate (and so
// replace) the file under a connection that was opened directly. Keep it as long as the connection.
class DatabaseUseLock {
 public:
  DatabaseUseLock() = default;
  explicit DatabaseUseLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const noexcept { return fd_.valid(); }

 private:
  platform::UniqueFd fd_;
};

// Keys a connection that was opened directly on `database`: a plaintext (or empty) file is used
// without a key; otherwise the key file must open and its key must open the file.
// Only reads existing key files (opened with the device file key of `keys`); never creates a key or migrates.
[[nodiscard]] Result<DatabaseUseLock> apply_database_key_file(Connection& conn, const std::filesystem::path& database,
                                                              storage::DeviceFileKey& keys);

}  // namespace tavrin::database::encrypted
