#include "database/encrypted/key_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <openssl/crypto.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "database/encrypted/encrypted_database_error.hpp"
#include "database/encrypted/encrypted_open.hpp"
#include "database/encrypted/outcome_events.hpp"
#include "database/encrypted/plaintext_migration.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/private_storage.hpp"
#include "database/storage/sealed_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::database::encrypted {

namespace fs = std::filesystem;
using platform::UniqueFd;
using storage::os_error_text;

namespace key_files_detail {

constexpr std::size_t kKeyBytes = 32;
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

fs::path with_suffix(const fs::path& database, std::string_view suffix) {
  fs::path out = database;
  out += suffix;
  return out;
}

Error os_error(int err) { return Error(os_error_text(err), "errno:" + std::to_string(err)); }

// The errno a platform error carries (code "errno:<n>"), or 0.
int errno_of(const Error& error) {
  std::string_view code = error.code();
  if (!code.starts_with("errno:")) return 0;
  int value = 0;
  std::from_chars(code.data() + 6, code.data() + code.size(), value);
  return value;
}

// Holds a shared OFD lock on the database's lock file (created when missing), waiting for it.
Result<UniqueFd> hold_shared(const fs::path& lock_path) {
  TAVRIN_ASSIGN_OR_RETURN(UniqueFd fd, platform::open_lock_file(lock_path, platform::LockOpen::create));
  TAVRIN_RETURN_IF_ERROR(platform::lock_shared(fd.get()));
  return fd;
}

// Reads a key file the way directly opened connections do: it must carry the sealed file header.
Result<SecretBytes> read_protected_key_file(const fs::path& path, storage::DeviceFileKey& keys) {
  auto content = read_state_file(path);
  if (!content) return fail("Cannot read local file");
  std::string_view text = *content;
  Result<SecretBytes> result = fail("Local file is not encrypted");
  if (text.starts_with(storage::kSealedFileHeader) || text.starts_with(storage::kSealedFileHeaderV1)) {
    auto opened = storage::unseal_file_bytes(path, byte_view(*content), keys);
    if (opened) {
      result = std::move(*opened);
    } else {
      result = fail(std::string(opened.error().text()));
    }
  }
  OPENSSL_cleanse(content->data(), content->size());
  return result;
}

// Where the key file and the marker of a database in `folder` are written, and the folder their writes are
// confined to. A folder inside the app data folder that a link takes elsewhere (a vault linked into a synced
// folder keeps its index beside its pages) is written in the folder the link names, confined to that folder;
// any other is written as given, confined to the app data folder.
struct BesideFiles {
  fs::path folder;
  fs::path root;
};

fs::path without_trailing_separator(fs::path path) {
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
  return path;
}

bool lies_inside(const fs::path& path, const fs::path& base) {
  fs::path relative = path.lexically_relative(base);
  return !relative.empty() && *relative.begin() != "..";
}

BesideFiles beside_files(const fs::path& folder, const storage::DeviceFileKey& keys) {
  const fs::path& key_folder = keys.location().key_folder;
  BesideFiles as_given{folder, key_folder};
  auto data_root = key_folder.empty() ? platform::app_data_root() : Result<fs::path>(key_folder);
  if (!data_root) return as_given;
  std::error_code ec;
  const fs::path given = without_trailing_separator(fs::absolute(folder, ec));
  if (ec || !lies_inside(given, without_trailing_separator(*data_root))) return as_given;
  const fs::path resolved = fs::canonical(folder, ec);
  if (ec) return as_given;
  const fs::path resolved_root = fs::weakly_canonical(*data_root, ec);
  if (ec || lies_inside(resolved, without_trailing_separator(resolved_root))) return as_given;
  return {resolved, resolved};
}

// Seals `key` for the key file's name and writes it owner-only beside the database.
Status write_key_file(const fs::path& key_path, const BesideFiles& beside, ByteView key, storage::DeviceFileKey& keys) {
  TAVRIN_ASSIGN_OR_RETURN(Bytes sealed, storage::seal_file_bytes(key_path, key, keys));
  return storage::write_private_file(beside.folder / key_path.filename(), sealed, beside.root);
}

}  // namespace key_files_detail

using namespace key_files_detail;

fs::path key_file_path(const fs::path& database) { return with_suffix(database, ".key"); }
fs::path marker_file_path(const fs::path& database) { return with_suffix(database, ".encrypted"); }
fs::path lock_file_path(const fs::path& database) { return with_suffix(database, ".encryption.lock"); }

SecretBytes key_to_hex(ByteView key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  SecretBytes text(key.size() * 2);
  for (std::size_t i = 0; i < key.size(); ++i) {
    text.data()[2 * i] = static_cast<std::uint8_t>(kDigits[key[i] >> 4]);
    text.data()[2 * i + 1] = static_cast<std::uint8_t>(kDigits[key[i] & 0x0f]);
  }
  return text;
}

Result<bool> is_plaintext_sqlite_file(const fs::path& path) {
  // Not waiting on a FIFO or device in the database's place: it is refused like any other non-file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file", "not_regular_file");
  // Through SQLite's file layer, never a descriptor of our own: closing one would drop the locks this
  // process's connections hold on the database, and another process's connection would then take the file
  // for unused, fold the log into it and delete the log they still write to.
  TAVRIN_ASSIGN_OR_RETURN(std::string header, engine::read_file_start(path, kSqliteHeader.size()));
  if (header.empty()) return true;
  return header == kSqliteHeader;
}

Result<SecretBytes> ensure_database_key(const fs::path& database, storage::DeviceFileKey& keys) {
  fs::path folder = database.parent_path();
  if (folder.empty()) return fail("Database has no directory");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error(ec.value()));

  // Held until return: serialises key steps (and migrations) of this database between threads and
  // processes, and waits out directly opened connections, which hold it shared.
  auto lock = platform::FileLock::acquire(lock_file_path(database), platform::LockOpen::create);
  if (!lock) {
    // The system's own error, as for the folder above; a link or FIFO in the lock's place keeps its refusal.
    if (int err = errno_of(lock.error()); err != 0) return fail(os_error(err));
    return fail(std::move(lock).error());
  }

  bool exists = fs::exists(database, ec);
  if (ec) return fail(os_error(ec.value()));
  bool plaintext = false;
  bool migration_due = false;
  std::uintmax_t size = 0;
  if (exists) {
    TAVRIN_ASSIGN_OR_RETURN(plaintext, is_plaintext_sqlite_file(database));
    if (plaintext) {
      // Read now, not after the key: an empty file may be a new database that another process's open is
      // writing meanwhile (it takes no lock to write), and that content is encrypted, not to be migrated.
      size = fs::file_size(database, ec);
      if (ec) return fail(os_error(ec.value()));
      if (!keys.migration_retries()->attempt_allowed(database)) {
        return fail(encrypted_database_error(EncryptedDatabaseError::Migration,
                                             Error("Waiting to retry a failed migration")));
      }
      migration_due = true;
    }
  }

  SecretBytes key;
  fs::path key_path = key_file_path(database);
  auto stored = storage::read_sealed_file_if_present(key_path, keys);
  if (!stored) {
    return fail(encrypted_database_error(
        stored.error().locked ? EncryptedDatabaseError::KeyUnavailable : EncryptedDatabaseError::KeyInvalid,
        stored.error().to_error()));
  }
  if (*stored) {
    if ((*stored)->size() != kKeyBytes) return fail(encrypted_database_error(EncryptedDatabaseError::KeyInvalid));
    key = std::move(**stored);
  } else if (!exists || migration_due) {
    auto fresh = random_secret(kKeyBytes);
    if (!fresh) return fail("Cannot create database key");
    // The caller sees the kind alone; the log keeps why, so a refused folder and a locked key store
    // can still be told apart.
    if (auto written = write_key_file(key_path, beside_files(folder, keys), fresh->view(), keys); !written) {
      log_warn("storage", "could not write the key file {}: {}", key_path.string(), written.error().what());
      return fail(encrypted_database_error(EncryptedDatabaseError::KeyUnavailable));
    }
    key = std::move(*fresh);
  } else {
    bool marked = fs::exists(marker_file_path(database), ec);
    if (ec) return fail(os_error(ec.value()));
    return fail(encrypted_database_error(marked ? EncryptedDatabaseError::KeyMissing
                                                : EncryptedDatabaseError::UnknownFormat));
  }

  SecretBytes key_text = key_to_hex(key.view());
  key.clear();

  if (migration_due) {
    // An empty file is not migrated: the encrypted open takes it as a new database. Where the marker says it was
    // encrypted, something emptied it, and what it held is gone: say so rather than start afresh in silence.
    if (size == 0 && fs::exists(marker_file_path(database), ec)) {
      log_warn("storage", "the encrypted database {} was found empty and is being recreated as a new database",
               database.string());
    }
    if (size > 0) {
      const auto start = keys.clock()->monotonic_now();
      Status migrated = encrypt_plaintext_database(database, key_text.as_string_view());
      if (!migrated) migrated = fail(encrypted_database_error(EncryptedDatabaseError::Migration, migrated.error()));
      record_storage_encryption_result(*keys.outcomes(), database, "migrated", keys.clock()->monotonic_now() - start,
                                       migrated ? nullptr : &migrated.error());
      keys.migration_retries()->record_migration_attempt(database, migrated.has_value());
      if (!migrated) return fail(std::move(migrated).error());
    }
  }

  fs::path marker = marker_file_path(database);
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) {
    const BesideFiles beside = beside_files(folder, keys);
    TAVRIN_RETURN_IF_ERROR(storage::write_private_file(beside.folder / marker.filename(), byte_view(kMarkerContent),
                                                       beside.root));
  }
  return key_text;
}

Result<DatabaseUseLock> apply_database_key_file(Connection& conn, const fs::path& database, storage::DeviceFileKey& keys) {
  // First, so the connection waits out other writers whatever the key step below answers.
  TAVRIN_RETURN_IF_ERROR(conn.set_busy_timeout(std::chrono::seconds(10)));
  // A database that is not there (or no file) is refused before its lock file is made beside it.
  TAVRIN_RETURN_IF_ERROR(is_plaintext_sqlite_file(database));
  // Taken before the file is read for its form, so a migration cannot start (or finish with its rename)
  // while this connection uses the file.
  TAVRIN_ASSIGN_OR_RETURN(UniqueFd held, hold_shared(lock_file_path(database)));
  TAVRIN_ASSIGN_OR_RETURN(bool plaintext, is_plaintext_sqlite_file(database));
  // Still plaintext (or empty): used as it is, so the same caller works before and after the
  // one-time migration, which the next key step runs whatever the marker says.
  if (plaintext) return DatabaseUseLock(std::move(held));
  TAVRIN_ASSIGN_OR_RETURN(SecretBytes key, read_protected_key_file(key_file_path(database), keys));
  if (key.size() != kKeyBytes) return fail("Invalid database key");
  SecretBytes key_text = key_to_hex(key.view());
  key.clear();
  TAVRIN_RETURN_IF_ERROR(check_sqlcipher_key(conn, key_text.as_string_view()));
  return DatabaseUseLock(std::move(held));
}

}  // namespace tavrin::database::encrypted
