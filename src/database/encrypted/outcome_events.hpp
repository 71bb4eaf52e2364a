// Where the encrypted-storage steps report their outcomes ("opened", "migrated"): every encrypted
// open and every plaintext migration calls record_storage_encryption_result once, and the sealing of
// old run logs calls report_storage_encryption_result. The outcomes go to the installed sink (the
// product-analytics event is built there); without one they are dropped. Never fails the caller.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::database::encrypted {

struct StorageOutcome {
  std::optional<std::filesystem::path> database;  // set by record_storage_encryption_result
  std::string store;                              // set by report_storage_encryption_result
  std::string action;                             // "opened" or "migrated"
  std::chrono::steady_clock::time_point start;
  std::optional<Error> error;                     // record_...: the failure, if any
  std::optional<std::string> failure_reason;      // report_...: the failure class, if any
};

using StorageOutcomeSink = std::function<void(const StorageOutcome&)>;

// Installs `sink` (empty: none) and returns the previous one.
StorageOutcomeSink set_storage_outcome_sink(StorageOutcomeSink sink);

void record_storage_encryption_result(const std::filesystem::path& database, std::string_view action,
                                      std::chrono::steady_clock::time_point start, const Error* error);
void report_storage_encryption_result(std::string_view store, std::string_view action,
                                      std::chrono::steady_clock::time_point start,
                                      std::optional<std::string_view> failure_reason);

}  // namespace tavrin::database::encrypted
