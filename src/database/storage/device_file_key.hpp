// The device file key: small private files are sealed with the user's data protection under one
// random key identifier per user, kept in `file-key-id` in the app data folder. The identifier is
// created once, even when several processes start together (an OFD lock on `file-key.lock`
// serialises them), and cached for the life of its record.
//
//   DeviceFileKey& keys = user_device_file_key();
//   TAVRIN_ASSIGN_OR_RETURN(std::string id, keys.id());
//   auto context = keys.context(id);
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "database/encrypted/outcome_events.hpp"
#include "database/encrypted/plaintext_migration.hpp"
#include "database/storage/sealed_value.hpp"

namespace tavrin::database::storage {

// The sealing context of one identifier: a Protected credential key for it.
using FileKeyContext = CredentialKeyRef;

// The identifier cell and the context table of one key location.
class DeviceFileKey {
 public:
  // An empty location: the running user's, resolved from the known folders at each use.
  // `clock` times the opens and migrations that use these keys and their retries; their outcome events go to
  // `outcomes()`.
  explicit DeviceFileKey(KeyLocation location = {}, std::shared_ptr<const Clock> clock = shared_real_clock())
      : location_(std::move(location)),
        clock_(std::move(clock)),
        outcomes_(std::make_shared<encrypted::StorageOutcomes>()),
        migration_retries_(std::make_shared<encrypted::MigrationRetryTable>(clock_)) {}
  DeviceFileKey(const DeviceFileKey&) = delete;
  DeviceFileKey& operator=(const DeviceFileKey&) = delete;

  // The identifier for sealing new files: from the cell, else read from `file-key-id` or created
  // there. Only the 36-character lower-case hyphenated form is accepted from the file; any other
  // content is replaced by a new identifier (files sealed before stay readable: each carries its own
  // identifier). Errors are texts ("App directory unavailable", "Cannot lock file key", ...).
  [[nodiscard]] Result<std::string> id();

  // The shared context for `key_id` (compared byte for byte); not a UUID: locked=false.
  [[nodiscard]] std::expected<FileKeyContext, ProtectedDataError> context(std::string_view key_id);

  // The folder that holds `file-key.lock` and `file-key-id` (absolute), or nullopt.
  std::optional<std::filesystem::path> key_folder() const;
  const KeyLocation& location() const noexcept { return location_; }
  const std::shared_ptr<const Clock>& clock() const noexcept { return clock_; }
  // Where the opens and migrations that use these keys report how they went (the analytics start-up
  // installs its sink here).
  const std::shared_ptr<encrypted::StorageOutcomes>& outcomes() const noexcept { return outcomes_; }
  // The failed plaintext migrations of the databases opened with these keys, and when each may be retried.
  const std::shared_ptr<encrypted::MigrationRetryTable>& migration_retries() const noexcept {
    return migration_retries_;
  }

 private:
  const KeyLocation location_;  // constant after construction
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<encrypted::StorageOutcomes> outcomes_;
  const std::shared_ptr<encrypted::MigrationRetryTable> migration_retries_;

  std::mutex id_mutex_;
  // Guarded by id_mutex_: by key folder, since the identifier belongs to the folder it was read from;
  // the first identifier stored for a folder wins.
  std::map<std::filesystem::path, std::string> ids_;

  std::mutex context_mutex_;
  std::map<std::string, FileKeyContext, std::less<>> contexts_;  // guarded by context_mutex_
};

// The running user's record, which every process of the program seals its files with.
DeviceFileKey& user_device_file_key();

// The user's app data folder that holds `file-key.lock` and `file-key-id` (absolute), or nullopt.
std::optional<std::filesystem::path> key_folder();

// user_device_file_key().id() and .context(key_id).
[[nodiscard]] Result<std::string> device_file_key_id();
[[nodiscard]] std::expected<FileKeyContext, ProtectedDataError> file_key_context(std::string_view key_id);

// True for the 36-character lower-case hyphenated UUID form this system writes.
bool is_canonical_key_id(std::string_view text) noexcept;

}  // namespace tavrin::database::storage
