// The `secrets` table of the app database: every credential of the program, one sealed value per key,
// under the credential key whose id the one-row table `secret_encryption` keeps. All operations run on
// the connection's own thread, inside an AppDatabase::call closure; none opens a connection itself.
//
//   auto key = db.secret_store()->credential_key();
//   TAVRIN_CO_ASSIGN_OR_RETURN(auto token, co_await db.call([key, name](Connection& c) {
//     return get_secret(c, *key, name);
//   }));
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "database/storage/sealed_value.hpp"
#include "platform/account_context.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::app {

using storage::CredentialKey;
using storage::CredentialKeyRef;

// The secret store's state, shared by every copy of the app database handle: the credential key the
// connection loaded when it opened. A reset swaps in the new key, so nothing written afterwards is
// sealed under the discarded one.
class SecretStoreState {
 public:
  SecretStoreState();  // an Unavailable key: secrets fail, the rest of the database works
  explicit SecretStoreState(CredentialKeyRef key);

  CredentialKeyRef credential_key() const;
  void replace_credential_key(CredentialKeyRef key);

 private:
  mutable std::mutex mutex_;
  CredentialKeyRef key_;  // guarded by mutex_; never null
};

// The error of a key a helper process may not touch, raised before any statement runs.
Error invalid_query_error();

// In a helper process `auth.tavrin` and `legacy.file.secrets/auth.json` are reserved; the desktop
// process has no reserved key.
bool is_reserved_secret_key(std::string_view key);

// The opened value, or none when no row has `key`. A stored value that does not open is an error
// (unreadable or storage unavailable, told apart by storage::is_unreadable), never none.
[[nodiscard]] Result<std::optional<std::string>> get_secret(Connection& conn, const CredentialKey& key,
                                                            std::string_view name);
// The one-byte kind of a failed secret read: the sealing layer's own two kinds, `other` for anything else
// (a database failure, a reserved key).
enum class SecretFailureKind : std::uint8_t { unreadable = 0, other = 1, storage_unavailable = 2 };
SecretFailureKind secret_failure_kind(const Error& error) noexcept;

// Seals `value` under `name` and inserts or replaces the row, stamping unixepoch(). A value that is not
// UTF-8 is refused (code "invalid_input"), since it could not be read back.
[[nodiscard]] Status put_secret(Connection& conn, const CredentialKey& key, std::string_view name,
                                std::string_view value);
// Deleting an absent key is no error.
[[nodiscard]] Status delete_secret(Connection& conn, const CredentialKey& key, std::string_view name);

// In one "BEGIN IMMEDIATE" transaction: when the stored value equals `expected`, writes `replacement`
// (or deletes the row when none) and answers true; an absent or different value answers false and
// writes nothing.
[[nodiscard]] Result<bool> replace_secret_if_equal(Connection& conn, const CredentialKey& key, std::string_view name,
                                                   std::string_view expected,
                                                   const std::optional<std::string>& replacement);
// In one "BEGIN IMMEDIATE" transaction: stores `value` when the key is absent. True when the store
// holds exactly `value` afterwards; false (nothing written) when another value is kept.
[[nodiscard]] Result<bool> archive_legacy_value(Connection& conn, const CredentialKey& key, std::string_view name,
                                                std::string_view value);

// Runs on every new app database connection, after the migrations, in the desktop process and in
// helpers alike: turns `secure_delete` on, then loads the credential key, or (desktop process, no
// metadata yet) creates one and seals every plain value left in `secrets`. A key that cannot be
// created or used gives a Locked or Unavailable key, written to standard error, not a failure: the
// database stays usable and only secrets fail. Database errors fail, and so does a plain value that
// cannot be sealed (nothing is changed then, and the next start seals again).
// The key's data protection is that of `location` (the user's when empty). A `helper`'s connection (by
// default this process's mark) neither creates the metadata nor proves the key on reserved rows, and
// its key refuses the reserved names.
[[nodiscard]] Result<std::shared_ptr<SecretStoreState>> init_secret_store(
    Connection& conn, const storage::KeyLocation& location = {}, bool helper = platform::is_helper_process());

// Proves `key_id` by opening stored values until one opens. None opens: Locked, or Unavailable when
// a failure other than unreadable was among them. No value to try: the key is accepted.
// A `helper` leaves the reserved rows out.
[[nodiscard]] Result<CredentialKeyRef> verify_credential_key(Connection& conn, std::string_view key_id,
                                                             const storage::KeyLocation& location = {},
                                                             bool helper = platform::is_helper_process());

// "PRAGMA wal_checkpoint(TRUNCATE)"; fails with "credential cleanup checkpoint is busy" (an SQLite busy
// error) when another connection keeps the log from being truncated.
[[nodiscard]] Status checkpoint_or_busy(Connection& conn);

// When `cleanup_pending` is 1: checkpoint, VACUUM, checkpoint, then clear the flag, so the pages that
// held plain values are gone from the file and its log. The first failing step's error is answered
// and the flag stays 1. Without the row, or with 0, nothing is done.
[[nodiscard]] Status cleanup_secret_storage(Connection& conn);

// Discards every secret and starts over under a new key id (cleanup pending). `state` gets the new key
// in the same call, so values written afterwards open again on the next start. Refused with a helper's key.
[[nodiscard]] Status reset_secret_storage(Connection& conn, SecretStoreState& state);

}  // namespace tavrin::database::app
