// The asynchronous secret store: the one way subsystems reach their credentials outside their own
// database closures. Each call sends one closure to the app database's connection thread and answers
// a fixed, cause-free failure text; the store keeps no copy of any value, so read again when needed.
//
//   AppSecretStore store(database);  // the AppDatabase of the caller's record
//   TAVRIN_CO_ASSIGN_OR_RETURN(auto env, co_await store.read_secret("channels.env"));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"

namespace tavrin::database::app {

inline constexpr std::string_view kReadSecretFailed = "Could not read a stored credential";
inline constexpr std::string_view kSetSecretFailed = "Could not store a credential";
inline constexpr std::string_view kRemoveSecretFailed = "Could not remove a credential";
inline constexpr std::string_view kReplaceSecretFailed = "Could not update the saved session";
inline constexpr std::string_view kArchiveSecretFailed = "Could not archive a credential";

// Where credentials are kept, so that a test or another back end can stand in for the app database.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The opened value, or none when the key is absent.
  [[nodiscard]] virtual Task<Result<std::optional<std::string>>> read_secret(std::string key) const = 0;
  [[nodiscard]] virtual Task<Status> set_secret(std::string key, std::string value) const = 0;
  // Removing an absent key succeeds.
  [[nodiscard]] virtual Task<Status> remove_secret(std::string key) const = 0;
  // True when a value is stored and opens; a value that does not open is read_secret's failure, not false.
  [[nodiscard]] Task<Result<bool>> has_secret(std::string key) const;
};

// The secret store over the `secrets` table of one app database. A copy shares the connection and the
// credential key it loaded (a reset of the credential storage is seen by every copy).
class AppSecretStore final : public SecretStore {
 public:
  explicit AppSecretStore(AppDatabase database) : database_(std::move(database)) {}

  [[nodiscard]] Task<Result<std::optional<std::string>>> read_secret(std::string key) const override;
  [[nodiscard]] Task<Status> set_secret(std::string key, std::string value) const override;
  [[nodiscard]] Task<Status> remove_secret(std::string key) const override;

  // When the stored value equals `expected`, writes `replacement` (or removes the key when none):
  // true. An absent or different value: false, nothing written. One "BEGIN IMMEDIATE" transaction.
  [[nodiscard]] Task<Result<bool>> replace_secret_if_equal(std::string key, std::string expected,
                                                           std::optional<std::string> replacement) const;
  // Stores `value` when the key is absent. True when the store holds exactly `value` afterwards,
  // false when another value was already there (and is kept).
  [[nodiscard]] Task<Result<bool>> archive_legacy_value(std::string key, std::string value) const;

  // The credential key the connection uses now; Locked or Unavailable make every secret call fail.
  CredentialKeyRef credential_key() const { return database_.secret_store()->credential_key(); }
  const AppDatabase& database() const noexcept { return database_; }

 private:
  // Constant after construction.
  AppDatabase database_;
};

// The store on `database`, as a record holds it. A Locked or Unavailable credential key still gives a
// store. Fails with "could not open the app database: " and the database's error.
[[nodiscard]] Result<AppSecretStore> secret_store_on(const Result<AppDatabase>& database);

}  // namespace tavrin::database::app
