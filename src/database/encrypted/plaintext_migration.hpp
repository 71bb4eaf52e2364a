// The one-time move of a plaintext SQLite database to the encrypted format: the whole database is
// exported into a new encrypted file beside it, the copy is proven (key, integrity) and then put in
// place with one atomic rename. Until then the plaintext file is untouched. Failed attempts are
// retried on later opens, 30 s, 60 s, 120 s, 240 s and 480 s apart, then every 600 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace tavrin::database::encrypted {

// Blocking. The caller holds the database's exclusive lock file (ensure_database_key does).
[[nodiscard]] Status encrypt_plaintext_database(const std::filesystem::path& database, std::string_view key_text);

// The failed migrations of the opens that use one device file key record (`DeviceFileKey::migration_retries`),
// timed by its clock; never written to disk.
class MigrationRetryTable {
 public:
  struct Entry {
    std::uint32_t failed_attempts = 0;
    std::chrono::steady_clock::time_point next_attempt;
  };

  explicit MigrationRetryTable(std::shared_ptr<const tavrin::Clock> clock) : clock_(std::move(clock)) {}

  // The delay after the `failed_attempts`-th failure in a row.
  static std::chrono::seconds delay_after(std::uint32_t failed_attempts) noexcept;

  std::optional<Entry> entry(const std::filesystem::path& database) const;
  // False while an entry's earliest next attempt has not come.
  bool attempt_allowed(const std::filesystem::path& database) const;
  void record_migration_attempt(const std::filesystem::path& database, bool succeeded);

 private:
  const std::shared_ptr<const tavrin::Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;  // guarded by mutex_; paths compare component by component
};

}  // namespace tavrin::database::encrypted
