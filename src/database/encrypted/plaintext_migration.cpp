#include "database/encrypted/plaintext_migration.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/wire/secret_bytes.hpp"
#include "database/connection.hpp"
#include "database/encrypted/encrypted_database_error.hpp"
#include "database/encrypted/encrypted_open.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/private_storage.hpp"
#include "platform/atomic_replace.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::database::encrypted {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace migration_detail {

Error os_error(int err) { return Error(storage::os_error_text(err), "errno:" + std::to_string(err)); }

// A new file beside the database, never replacing one; kept open until the migration ends.
struct TemporaryCopy {
  fs::path path;
  UniqueFd fd;
  bool keep = false;

  ~TemporaryCopy() {
    if (!keep && fd) ::unlink(path.c_str());
  }
};

constexpr std::string_view kCopyPrefix = ".encrypted-db-";
constexpr std::string_view kJournalSuffix = "-journal";

// Whether `name` is a copy's name (the prefix and 6 letters or digits), or that with SQLite's journal suffix.
enum class CopyName { other, copy, journal };
CopyName copy_name_kind(std::string_view name) {
  if (!name.starts_with(kCopyPrefix)) return CopyName::other;
  name.remove_prefix(kCopyPrefix.size());
  CopyName kind = CopyName::copy;
  if (name.ends_with(kJournalSuffix)) {
    name.remove_suffix(kJournalSuffix.size());
    kind = CopyName::journal;
  }
  auto alphanumeric = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.size() != 6 || !std::all_of(name.begin(), name.end(), alphanumeric)) return CopyName::other;
  return kind;
}

// Removes the copies (and their journals) of migrations that ended without their clean-up: a crash or a kill
// between the export and the rename. The caller holds the folder's lock, under which every migration creates
// its copy and locks it until it ends; a copy nobody holds locked belongs to no running migration, of this
// database or of another in the folder. Best effort: a copy that cannot be removed now goes at a later one.
void remove_abandoned_copies(const fs::path& folder) {
  std::vector<std::string> copies;
  std::vector<std::string> journals;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    switch (copy_name_kind(name)) {
      case CopyName::copy: copies.push_back(std::move(name)); break;
      case CopyName::journal: journals.push_back(std::move(name)); break;
      case CopyName::other: break;
    }
  }
  auto is_regular = [](const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  for (const std::string& name : copies) {
    const fs::path path = folder / name;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a running migration's copy
    ::unlink(path.c_str());
  }
  // A journal goes with its copy: once the copy is gone, no migration uses it.
  for (const std::string& name : journals) {
    const fs::path journal = folder / name;
    const fs::path copy = folder / std::string_view(name).substr(0, name.size() - kJournalSuffix.size());
    struct stat st {};
    if (::lstat(copy.c_str(), &st) == 0 || errno != ENOENT || !is_regular(journal)) continue;
    ::unlink(journal.c_str());
  }
}

// The folder's flock, under which copies are made and abandoned ones removed. The folder is opened as named,
// through a link too: the database opens through it as well.
Result<UniqueFd> lock_copies_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(os_error(errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  return fd;
}

// Called with the folder's lock held: the copy is locked before the lock goes, so that a later clean-up of
// the folder sees it belongs to this migration.
Status create_temporary_copy(const fs::path& folder, TemporaryCopy& out) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    TAVRIN_ASSIGN_OR_RETURN(std::string suffix, random_name(6));
    fs::path candidate = folder / (std::string(kCopyPrefix) + suffix);
    UniqueFd fd(::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      // A whole-file flock: it does not meet the record locks SQLite takes on the same file.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::unlink(candidate.c_str());
        return fail(os_error(err));
      }
      out.path = std::move(candidate);
      out.fd = std::move(fd);
      return {};
    }
    if (errno != EEXIST) return fail(os_error(errno));
  }
  return fail(os_error(EEXIST));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Steps 13 to 16: the copy opens with the key and is intact.
Status verify_copy(Connection& copy, std::string_view key_text) {
  if (auto keyed = check_sqlcipher_key(copy, key_text); !keyed) {
    return fail(migration_check_error(MigrationCheckError::Export, std::move(keyed).error()));
  }
  TAVRIN_RETURN_IF_ERROR(copy.exec("REINDEX;"));
  auto integrity = copy.query_text("PRAGMA integrity_check");
  if (!integrity) return fail(migration_check_error(MigrationCheckError::Export, std::move(integrity).error()));
  if (*integrity != "ok") return fail(migration_check_error(MigrationCheckError::Export));
  return {};
}

}  // namespace migration_detail

using namespace migration_detail;

namespace migration_detail {

// Steps 7 to 20, on a plaintext connection that holds the file exclusively.
Status export_and_swap(Connection& plain, TemporaryCopy& temp, const fs::path& database, std::string_view key_text) {
  // The system SQLite parses ATTACH's KEY clause and ignores it, so the attached (new, empty) file
  // is keyed with its own pragma right after.
  SecretBytes key_literal = SecretBytes::joined({"x'", key_text, "'"});
  SecretBytes key_pragma = SecretBytes::joined({"PRAGMA encrypted.key = \"x'", key_text, "'\";"});
  // Before the ATTACH: a trace of it would show the bound key literal.
  plain.mark_keyed();
  {
    TAVRIN_ASSIGN_OR_RETURN(Statement attach, plain.prepare("ATTACH DATABASE ?1 AS encrypted KEY ?2"));
    TAVRIN_RETURN_IF_ERROR(attach.bind(1, temp.path.string()));
    TAVRIN_RETURN_IF_ERROR(attach.bind(2, key_literal.as_string_view()));
    TAVRIN_RETURN_IF_ERROR(attach.run());
  }
  Status keyed = plain.exec(key_pragma.as_string_view());
  key_pragma.clear();
  key_literal.clear();
  TAVRIN_RETURN_IF_ERROR(keyed);
  TAVRIN_RETURN_IF_ERROR(engine::prepare_keyed_database(plain.raw(), "encrypted"));

  TAVRIN_ASSIGN_OR_RETURN(std::int64_t user_version, plain.query_int64("PRAGMA user_version"));
  {
    TAVRIN_ASSIGN_OR_RETURN(Statement exported, plain.prepare("SELECT sqlcipher_export('encrypted')"));
    TAVRIN_ASSIGN_OR_RETURN(bool row, exported.step());
    if (!row) return fail("Query returned no rows");
  }
  TAVRIN_RETURN_IF_ERROR(plain.exec(fmt::format("PRAGMA encrypted.user_version = {}", user_version)));
  TAVRIN_RETURN_IF_ERROR(plain.exec("COMMIT; DETACH DATABASE encrypted;"));

  {
    TAVRIN_ASSIGN_OR_RETURN(Connection copy, Connection::open(temp.path));
    TAVRIN_RETURN_IF_ERROR(verify_copy(copy, key_text));
    TAVRIN_RETURN_IF_ERROR(copy.close());
  }
  if (auto flushed = platform::flush_file(temp.fd.get()); !flushed) return fail(std::move(flushed).error());
  TAVRIN_RETURN_IF_ERROR(plain.close());
  // The caller holds the database's lock file, so no connection of ours opens the plaintext file
  // between the close above and this rename.
  TAVRIN_RETURN_IF_ERROR(storage::replace_file_atomically(temp.path, database));
  temp.keep = true;
  return {};
}

}  // namespace migration_detail

Status encrypt_plaintext_database(const fs::path& database, std::string_view key_text) {
  TAVRIN_ASSIGN_OR_RETURN(Connection plain, Connection::open(database));
  TAVRIN_RETURN_IF_ERROR(plain.set_busy_timeout(std::chrono::seconds(10)));

  auto quick = plain.query_text("PRAGMA quick_check");
  if (!quick) {
    auto code = sqlite_primary_code(quick.error());
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
      return fail(migration_check_error(MigrationCheckError::Legacy, std::move(quick).error()));
    }
    return fail(std::move(quick).error());
  }
  if (*quick != "ok") return fail(migration_check_error(MigrationCheckError::Legacy));

  // Leaving WAL mode needs the file to itself: while another connection has it open, SQLite either
  // stays in WAL mode (answers "wal") or refuses at once as busy. Both mean the same to the user.
  auto mode = plain.query_text("PRAGMA journal_mode=DELETE");
  if (!mode && sqlite_primary_code(mode.error()) != SQLITE_BUSY) return fail(std::move(mode).error());
  if (!mode || !equals_ignoring_ascii_case(*mode, "delete")) return fail("Close other database readers before upgrading");

  // From here no other connection reads or writes the file until `plain` closes; the exclusive
  // locking mode keeps the lock after the commit.
  TAVRIN_RETURN_IF_ERROR(plain.exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"));

  fs::path folder = database.parent_path().empty() ? fs::path(".") : database.parent_path();
  TemporaryCopy temp;
  {
    TAVRIN_ASSIGN_OR_RETURN(UniqueFd folder_lock, lock_copies_folder(folder));
    remove_abandoned_copies(folder);
    TAVRIN_RETURN_IF_ERROR(create_temporary_copy(folder, temp));
  }
  Status swapped = export_and_swap(plain, temp, database, key_text);
  if (!swapped) {
    // Close first (the open transaction rolls back, the plaintext keeps its content), then the
    // copy and any journal SQLite left beside it go.
    plain = Connection();
    fs::path journal = temp.path;
    journal += "-journal";
    ::unlink(journal.c_str());
  }
  return swapped;
}

// ---------------------------------------------------------------------------------------------
// Retry table

std::chrono::seconds MigrationRetryTable::delay_after(std::uint32_t failed_attempts) noexcept {
  std::uint32_t shift = std::min<std::uint32_t>(failed_attempts == 0 ? 0 : failed_attempts - 1, 5);
  return std::min(std::chrono::seconds(30) * (1u << shift), std::chrono::seconds(600));
}

std::optional<MigrationRetryTable::Entry> MigrationRetryTable::entry(const fs::path& database) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(database);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool MigrationRetryTable::attempt_allowed(const fs::path& database) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(database);
  return it == entries_.end() || clock_->monotonic_now() >= it->second.next_attempt;
}

void MigrationRetryTable::record_migration_attempt(const fs::path& database, bool succeeded) {
  std::lock_guard lock(mutex_);
  if (succeeded) {
    entries_.erase(database);
    return;
  }
  Entry& entry = entries_[database];
  if (entry.failed_attempts < std::numeric_limits<std::uint32_t>::max()) ++entry.failed_attempts;
  entry.next_attempt = clock_->monotonic_now() + delay_after(entry.failed_attempts);
}

}  // namespace tavrin::database::encrypted
