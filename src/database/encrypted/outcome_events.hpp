// The encrypted-storage health event: every encrypted open and every plaintext migration calls
// record_storage_encryption_result once, and the sealing of old run logs and of timeline media calls
// report_storage_encryption_result. Both build the "storage_encryption_result" event (store, action,
// outcome, duration, failure class; never a path, error text or key) and hand it to the sink of the
// `StorageOutcomes` they are given: the one the device key record holds, where the analytics subsystem
// installs its sink at start-up; without one the event is dropped. Never fails the caller.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::database::encrypted {

inline constexpr std::string_view kStorageEncryptionEvent = "storage_encryption_result";

// Receives the event name and its properties object.
using StorageOutcomeSink = std::function<void(std::string_view name, const nlohmann::json& properties)>;

// Where the events of the opens and migrations that share one key record go.
class StorageOutcomes {
 public:
  // Installs `sink` (empty: none) and returns the previous one.
  StorageOutcomeSink set_sink(StorageOutcomeSink sink);
  // Hands the event to the installed sink, if any; a sink that throws is ignored.
  void deliver(const nlohmann::json& properties) const;

 private:
  mutable std::mutex mutex_;
  StorageOutcomeSink sink_;  // guarded by mutex_
};

// The store a database file stands for ("app", "vault", "timeline", "whatsapp"), from its file name
// alone; nothing for any other name.
std::optional<std::string_view> storage_store_name(const std::filesystem::path& database);
// The failure class of a storage error: "key_missing", "key_invalid", "key_unavailable",
// "verify_failed", "busy" or "io".
std::string_view storage_failure_reason(const Error& error);

// `took`: how long the open or migration ran, as the caller's clock measured it (a negative span counts as 0).
void record_storage_encryption_result(const StorageOutcomes& outcomes, const std::filesystem::path& database,
                                      std::string_view action, std::chrono::steady_clock::duration took,
                                      const Error* error);
// The "opened" event of an open, except after a migration failure: a migration that ran has been
// reported as "migrated" already, and a deferred one is not reported at all.
void record_storage_open_result(const StorageOutcomes& outcomes, const std::filesystem::path& database,
                                std::chrono::steady_clock::duration took, const Error* error);
void report_storage_encryption_result(const StorageOutcomes& outcomes, std::string_view store,
                                      std::string_view action, std::chrono::steady_clock::duration took,
                                      std::optional<std::string_view> failure_reason);

}  // namespace tavrin::database::encrypted
