#include "database/app/secrets.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/secret_wipe.hpp"
#include "core/wire/secret_bytes.hpp"
#include "core/text.hpp"
#include "database/app/bound_statement.hpp"
#include "database/connection.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app {

namespace secrets_detail {

using storage::kSealedValuePrefix;

void report(std::string_view line) {
  print_stderr_line(fmt::format("[secrets] {}", line));
}

Status refuse_reserved(const CredentialKey& key, std::string_view name) {
  if (key.helper && is_reserved_secret_key(name)) return fail(invalid_query_error());
  return {};
}

// The same key as a helper process holds it.
CredentialKeyRef helper_key(const CredentialKeyRef& key) {
  auto copy = std::make_shared<CredentialKey>(*key);
  copy->helper = true;
  return copy;
}

Result<std::optional<std::string>> stored_key_id(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT key_id FROM secret_encryption WHERE id=1 AND version=1"));
  return first_row<std::string>(stmt, [](RowReader& row) { return row.text("key_id"); });
}

struct PlainRow {
  std::string name;
  SecretBytes value;
};

Result<std::vector<PlainRow>> read_all_rows(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT key,value FROM secrets"));
  return collect_rows<PlainRow>(stmt, [](RowReader& row) {
    std::string name = row.text("key");
    std::string value = row.text("value");
    PlainRow plain{.name = std::move(name), .value = SecretBytes::from_string(value)};
    wipe_string(value);
    return plain;
  });
}

// Every row sealed under `key` in place; a sealing failure answers storage unavailable or unreadable.
Status seal_plain_rows(Connection& conn, const CredentialKey& key, const std::vector<PlainRow>& rows) {
  TAVRIN_ASSIGN_OR_RETURN(auto update, conn.prepare("UPDATE secrets SET value=?2 WHERE key=?1"));
  for (const PlainRow& row : rows) {
    TAVRIN_ASSIGN_OR_RETURN(std::string sealed, storage::seal_value(key, row.name, row.value.as_string_view()));
    update.reset();
    TAVRIN_RETURN_IF_ERROR(update.bind(1, row.name));
    TAVRIN_RETURN_IF_ERROR(update.bind(2, sealed));
    TAVRIN_RETURN_IF_ERROR(update.run());
  }
  return {};
}

// The part of the set-up that runs inside "BEGIN IMMEDIATE": the metadata is checked again under the
// write lock, so two processes opening at once cannot both create a key. The caller rolls back whatever
// this leaves open.
Result<CredentialKeyRef> create_credential_key_locked(Connection& conn, const storage::KeyLocation& location,
                                                      bool helper) {
  TAVRIN_ASSIGN_OR_RETURN(auto raced, stored_key_id(conn));
  if (raced) {
    ignore_error(conn.exec("ROLLBACK"),
                 "the key another writer stored is verified instead; nothing of this transaction is kept");
    return verify_credential_key(conn, *raced, location, helper);
  }
  // The desktop process owns the metadata; a helper waits for it to exist.
  if (helper) return storage::unavailable_credential_key();

  TAVRIN_ASSIGN_OR_RETURN(std::vector<PlainRow> rows, read_all_rows(conn));
  for (const PlainRow& row : rows) {
    if (row.value.as_string_view().starts_with(kSealedValuePrefix)) {
      // Sealing again under a new key id would lock those values for good; keep them as they are.
      report("encryption metadata is missing; saved credentials are locked");
      return storage::locked_credential_key();
    }
  }

  auto key_id = storage::new_key_id();
  auto key = key_id ? storage::credential_key_from_id(*key_id, location) : Result<CredentialKeyRef>(fail(key_id.error()));
  if (!key) {
    report("could not create the credential key; saved credentials are locked");
    return storage::unavailable_credential_key();
  }

  // A failure is the open's error; the caller rolls back, so the plain rows stay for the next start to seal.
  TAVRIN_RETURN_IF_ERROR(seal_plain_rows(conn, **key, rows));
  TAVRIN_ASSIGN_OR_RETURN(
      auto insert,
      conn.prepare("INSERT INTO secret_encryption(id,version,key_id,cleanup_pending) VALUES(1,1,?1,1)"));
  TAVRIN_RETURN_IF_ERROR(insert.bind(1, (*key)->key_id));
  TAVRIN_RETURN_IF_ERROR(insert.run());
  insert = Statement();
  TAVRIN_RETURN_IF_ERROR(conn.exec("COMMIT"));
  return *key;
}

Result<CredentialKeyRef> load_or_create_credential_key(Connection& conn, const storage::KeyLocation& location,
                                                       bool helper) {
  TAVRIN_ASSIGN_OR_RETURN(auto existing, stored_key_id(conn));
  if (existing) return verify_credential_key(conn, *existing, location, helper);
  TAVRIN_RETURN_IF_ERROR(conn.exec("BEGIN IMMEDIATE"));
  RollbackGuard guard(conn);
  Result<CredentialKeyRef> key = create_credential_key_locked(conn, location, helper);
  if (!conn.autocommit()) ignore_error(conn.exec("ROLLBACK"), "the error that led here is the one reported");
  return key;
}

}  // namespace secrets_detail

using namespace secrets_detail;

SecretStoreState::SecretStoreState() : key_(storage::unavailable_credential_key()) {}
SecretStoreState::SecretStoreState(CredentialKeyRef key)
    : key_(key ? std::move(key) : storage::unavailable_credential_key()) {}

CredentialKeyRef SecretStoreState::credential_key() const {
  std::lock_guard lock(mutex_);
  return key_;
}

void SecretStoreState::replace_credential_key(CredentialKeyRef key) {
  std::lock_guard lock(mutex_);
  key_ = key ? std::move(key) : storage::unavailable_credential_key();
}

Error invalid_query_error() {
  return Error("Invalid query: not permitted in a helper process", "invalid_query");
}

bool is_reserved_secret_key(std::string_view key) {
  return key == "auth.tavrin" || key == "legacy.file.secrets/auth.json";
}

Result<std::optional<std::string>> get_secret(Connection& conn, const CredentialKey& key, std::string_view name) {
  TAVRIN_RETURN_IF_ERROR(refuse_reserved(key, name));
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT value FROM secrets WHERE key=?1"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, name));
  TAVRIN_ASSIGN_OR_RETURN(auto sealed, first_row<std::string>(stmt, [](RowReader& row) { return row.text("value"); }));
  if (!sealed) return std::optional<std::string>{};
  TAVRIN_ASSIGN_OR_RETURN(std::string value, storage::open_value(key, name, *sealed));
  return std::optional<std::string>(std::move(value));
}

SecretFailureKind secret_failure_kind(const Error& error) noexcept {
  if (storage::is_unreadable(error)) return SecretFailureKind::unreadable;
  if (error.code() == storage::kStorageUnavailableCode) return SecretFailureKind::storage_unavailable;
  return SecretFailureKind::other;
}

Status put_secret(Connection& conn, const CredentialKey& key, std::string_view name, std::string_view value) {
  TAVRIN_RETURN_IF_ERROR(refuse_reserved(key, name));
  // A secret reads back only as UTF-8 text: anything else would be stored and then never open.
  if (!is_valid_utf8(value)) return fail("A secret must be UTF-8 text", "invalid_input");
  TAVRIN_ASSIGN_OR_RETURN(std::string sealed, storage::seal_value(key, name, value));
  return database::app::exec_bound(conn,
                                   "INSERT INTO secrets(key,value,updated_at) VALUES (?1,?2,unixepoch()) "
                                   "ON CONFLICT(key) DO UPDATE SET value=excluded.value, "
                                   "updated_at=excluded.updated_at",
                                   name, sealed);
}

Status delete_secret(Connection& conn, const CredentialKey& key, std::string_view name) {
  TAVRIN_RETURN_IF_ERROR(refuse_reserved(key, name));
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("DELETE FROM secrets WHERE key=?1"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, name));
  return stmt.run();
}

Result<bool> replace_secret_if_equal(Connection& conn, const CredentialKey& key, std::string_view name,
                                     std::string_view expected, const std::optional<std::string>& replacement) {
  TAVRIN_RETURN_IF_ERROR(conn.exec("BEGIN IMMEDIATE"));
  RollbackGuard guard(conn);
  auto replaced = [&]() -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(auto current, get_secret(conn, key, name));
    const bool equal = current && *current == expected;
    if (current) wipe_string(*current);
    if (!equal) return false;
    if (replacement) {
      TAVRIN_RETURN_IF_ERROR(put_secret(conn, key, name, *replacement));
    } else {
      TAVRIN_RETURN_IF_ERROR(delete_secret(conn, key, name));
    }
    TAVRIN_RETURN_IF_ERROR(conn.exec("COMMIT"));
    return true;
  }();
  if (!conn.autocommit()) ignore_error(conn.exec("ROLLBACK"), "the error that led here is the one reported");
  return replaced;
}

Result<bool> archive_legacy_value(Connection& conn, const CredentialKey& key, std::string_view name,
                                  std::string_view value) {
  return with_immediate_transaction(conn, [&](Connection& c) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(auto current, get_secret(c, key, name));
    if (!current) {
      TAVRIN_RETURN_IF_ERROR(put_secret(c, key, name, value));
      return true;
    }
    const bool same = *current == value;
    wipe_string(*current);
    return same;
  });
}

Result<std::shared_ptr<SecretStoreState>> init_secret_store(Connection& conn, const storage::KeyLocation& location,
                                                            bool helper) {
  TAVRIN_RETURN_IF_ERROR(conn.exec("PRAGMA secure_delete=1"));
  TAVRIN_ASSIGN_OR_RETURN(CredentialKeyRef key, load_or_create_credential_key(conn, location, helper));
  return std::make_shared<SecretStoreState>(helper ? helper_key(key) : std::move(key));
}

Result<CredentialKeyRef> verify_credential_key(Connection& conn, std::string_view key_id,
                                              const storage::KeyLocation& location, bool helper) {
  auto key = storage::credential_key_from_id(key_id, location);
  if (!key) return storage::locked_credential_key();

  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT key,value FROM secrets"));
  // Row by row: the first value that opens proves the key, and the rows after it are never read.
  bool examined = false;
  bool proven = false;
  bool other_failure = false;
  TAVRIN_RETURN_IF_ERROR(for_each_row(stmt, [&](RowReader& row) {
    std::string name = row.text("key");
    std::string sealed = row.text("value");
    if (!row.status()) return RowWalk::stop;
    if (helper && is_reserved_secret_key(name)) return RowWalk::next;
    examined = true;
    auto opened = storage::open_value(**key, name, sealed);
    if (opened) {
      wipe_string(*opened);
      proven = true;
      return RowWalk::stop;
    }
    if (!storage::is_unreadable(opened.error())) other_failure = true;
    return RowWalk::next;
  }));
  if (proven || !examined) return *key;
  // A database copied to another user or machine, or restored beside another key id, lands here.
  report("no saved credential matches this device's key; saved credentials are locked");
  return other_failure ? storage::unavailable_credential_key() : storage::locked_credential_key();
}

Status checkpoint_or_busy(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
  TAVRIN_ASSIGN_OR_RETURN(auto busy, stmt.query_int64());
  if (busy != 0) return fail("credential cleanup checkpoint is busy", fmt::format("sqlite:{}", SQLITE_BUSY));
  return {};
}

Status cleanup_secret_storage(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT cleanup_pending FROM secret_encryption WHERE id=1"));
  TAVRIN_ASSIGN_OR_RETURN(auto pending,
                          first_row<std::int64_t>(stmt, [](RowReader& row) { return row.int64("cleanup_pending"); }));
  stmt = Statement();  // a live statement would keep VACUUM from running
  if (!pending || *pending == 0) return {};
  TAVRIN_RETURN_IF_ERROR(checkpoint_or_busy(conn));
  TAVRIN_RETURN_IF_ERROR(conn.exec("VACUUM"));
  TAVRIN_RETURN_IF_ERROR(checkpoint_or_busy(conn));
  return conn.exec("UPDATE secret_encryption SET cleanup_pending=0 WHERE id=1");
}

Status reset_secret_storage(Connection& conn, SecretStoreState& state) {
  if (state.credential_key()->helper) return fail(invalid_query_error());
  // The new key keeps the data protection the store was opened with.
  storage::KeyLocation location = state.credential_key()->location;
  auto replace_key = [&location](Connection& c) -> Result<CredentialKeyRef> {
    TAVRIN_RETURN_IF_ERROR(c.exec("DELETE FROM secrets"));
    TAVRIN_RETURN_IF_ERROR(c.exec("DELETE FROM secret_encryption"));
    TAVRIN_ASSIGN_OR_RETURN(std::string key_id, storage::new_key_id());
    TAVRIN_ASSIGN_OR_RETURN(CredentialKeyRef key, storage::credential_key_from_id(key_id, location));
    TAVRIN_ASSIGN_OR_RETURN(
        auto insert, c.prepare("INSERT INTO secret_encryption(id,version,key_id,cleanup_pending) VALUES(1,1,?1,1)"));
    TAVRIN_RETURN_IF_ERROR(insert.bind(1, key_id));
    TAVRIN_RETURN_IF_ERROR(insert.run());
    return key;
  };
  TAVRIN_ASSIGN_OR_RETURN(CredentialKeyRef key, with_immediate_transaction(conn, replace_key));
  state.replace_credential_key(std::move(key));
  return {};
}

}  // namespace tavrin::database::app
