// The completion of a Radar sync run: its row in `radar_sync_runs` (inserted when the run started)
// takes the run's end time, trigger, outcome and report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/database_thread.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::vault {

struct SyncRunCompletion {
  std::int64_t run_id = 0;       // the row the run inserted when it started
  std::int64_t finished_at = 0;  // epoch ms
  std::string trigger;
  bool ok = false;
  std::optional<std::string> error;
  std::string report_json;
};

// Rows changed: 1, or 0 (no error) when no run has the id.
[[nodiscard]] Result<std::int64_t> finish_sync_run(Connection& conn, const SyncRunCompletion& run);
[[nodiscard]] Task<Result<std::int64_t>> finish_sync_run(DatabaseHandle memory, SyncRunCompletion run);

}  // namespace tavrin::database::vault
