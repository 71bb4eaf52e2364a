#include "database/encrypted/outcome_events.hpp"

#include <mutex>

namespace tavrin::database::encrypted {

namespace outcome_detail {
std::mutex g_sink_mutex;
StorageOutcomeSink g_sink;  // guarded by g_sink_mutex

void deliver(const StorageOutcome& outcome) {
  StorageOutcomeSink sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  if (sink) sink(outcome);
}
}  // namespace outcome_detail

StorageOutcomeSink set_storage_outcome_sink(StorageOutcomeSink sink) {
  std::lock_guard lock(outcome_detail::g_sink_mutex);
  std::swap(sink, outcome_detail::g_sink);
  return sink;
}

void record_storage_encryption_result(const std::filesystem::path& database, std::string_view action,
                                      std::chrono::steady_clock::time_point start, const Error* error) {
  StorageOutcome outcome;
  outcome.database = database;
  outcome.action = std::string(action);
  outcome.start = start;
  if (error != nullptr) outcome.error = *error;
  outcome_detail::deliver(outcome);
}

void report_storage_encryption_result(std::string_view store, std::string_view action,
                                      std::chrono::steady_clock::time_point start,
                                      std::optional<std::string_view> failure_reason) {
  StorageOutcome outcome;
  outcome.store = std::string(store);
  outcome.action = std::string(action);
  outcome.start = start;
  if (failure_reason) outcome.failure_reason = std::string(*failure_reason);
  outcome_detail::deliver(outcome);
}

}  // namespace tavrin::database::encrypted
