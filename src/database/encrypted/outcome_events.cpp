#include "database/encrypted/outcome_events.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/text.hpp"
#include "database/connection.hpp"
#include "database/encrypted/encrypted_database_error.hpp"

namespace tavrin::database::encrypted {

namespace outcome_detail {
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kStores = {{
    {"app.sqlite", "app"},
    {"memory.sqlite", "vault"},
    {"timeline.sqlite", "timeline"},
    {"recall.sqlite", "timeline"},
    {"whatsapp.sqlite", "whatsapp"},
}};

std::uint64_t elapsed_ms(std::chrono::steady_clock::duration elapsed) {
  if (elapsed.count() < 0) return 0;
  // Whole milliseconds of a steady clock fit in 64 bits for any span the process can live.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}
}  // namespace outcome_detail

StorageOutcomeSink StorageOutcomes::set_sink(StorageOutcomeSink sink) {
  std::lock_guard lock(mutex_);
  std::swap(sink, sink_);
  return sink;
}

void StorageOutcomes::deliver(const nlohmann::json& properties) const {
  StorageOutcomeSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (!sink) return;
  // A sink that throws must not fail the open or migration being reported.
  try {
    sink(kStorageEncryptionEvent, properties);
  } catch (...) {
  }
}

std::optional<std::string_view> storage_store_name(const std::filesystem::path& database) {
  const std::string name = database.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  for (const auto& [file, store] : outcome_detail::kStores) {
    if (name == file) return store;
  }
  return std::nullopt;
}

std::string_view storage_failure_reason(const Error& error) {
  if (auto kind = encrypted_database_error_kind(error)) {
    switch (*kind) {
      case EncryptedDatabaseError::KeyMissing: return "key_missing";
      case EncryptedDatabaseError::KeyInvalid: return "key_invalid";
      case EncryptedDatabaseError::KeyUnavailable:
      case EncryptedDatabaseError::Unsupported: return "key_unavailable";
      case EncryptedDatabaseError::UnknownFormat: return "verify_failed";
      case EncryptedDatabaseError::Migration: break;
    }
  }
  // An error holds at most one SQLite cause: its code.
  auto code = sqlite_primary_code(error);
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return "busy";
  if (has_migration_check_error(error)) return "verify_failed";
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return "verify_failed";
  return "io";
}

void record_storage_encryption_result(const StorageOutcomes& outcomes, const std::filesystem::path& database,
                                      std::string_view action, std::chrono::steady_clock::duration took,
                                      const Error* error) {
  auto store = storage_store_name(database);
  if (!store) return;
  std::optional<std::string_view> reason;
  if (error != nullptr) reason = storage_failure_reason(*error);
  report_storage_encryption_result(outcomes, *store, action, took, reason);
}

void record_storage_open_result(const StorageOutcomes& outcomes, const std::filesystem::path& database,
                                std::chrono::steady_clock::duration took, const Error* error) {
  if (error != nullptr && encrypted_database_error_kind(*error) == EncryptedDatabaseError::Migration) return;
  record_storage_encryption_result(outcomes, database, "opened", took, error);
}

void report_storage_encryption_result(const StorageOutcomes& outcomes, std::string_view store,
                                      std::string_view action, std::chrono::steady_clock::duration took,
                                      std::optional<std::string_view> failure_reason) {
  try {
    nlohmann::json properties = nlohmann::json::object();
    properties["store"] = store;
    properties["action"] = action;
    properties["outcome"] = failure_reason ? "failure" : "success";
    properties["duration_ms"] = outcome_detail::elapsed_ms(took);
    if (failure_reason) properties["failure_type"] = *failure_reason;
    outcomes.deliver(properties);
  } catch (...) {
    // Building the event can only fail for want of memory; the operation it reports goes on.
  }
}

}  // namespace tavrin::database::encrypted
