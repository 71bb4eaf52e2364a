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

// The process-wide table of failed migrations; never written to disk.
class MigrationRetryTable {
 public:
  struct Entry {
    std::uint32_t failed_attempts = 0;
    std::chrono::steady_clock::time_point next_attempt;
  };

  static MigrationRetryTable& global();

  // The delay after the `failed_attempts`-th failure in a row.
  static std::chrono::seconds delay_after(std::uint32_t failed_attempts) noexcept;

  std::optional<Entry> entry(const std::filesystem::path& database) const;
  // False while an entry's earliest next attempt has not come.
  bool attempt_allowed(const std::filesystem::path& database) const;
  void record_migration_attempt(const std::filesystem::path& database, bool succeeded);

  // Tests: another clock, and an empty table.
  void set_clock(std::shared_ptr<const tavrin::Clock> clock);
  void clear();

 private:
  mutable std::mutex mutex_;
  // State below is protected by mutex_.
  std::shared_ptr<const tavrin::Clock> clock_ = shared_real_clock();
  std::map<std::filesystem::path, Entry> entries_;  // paths compare component by component
};

inline void record_migration_attempt(const std::filesystem::path& database, bool succeeded) {
  MigrationRetryTable::global().record_migration_attempt(database, succeeded);
}

}  // namespace tavrin::database::encrypted
