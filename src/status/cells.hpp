// Status cells: the health that long-running parts of the desktop process publish about themselves
// ("job-object", "tray", "memory-bridge", ...), kept in memory for the status report to judge.
//
//   record_status_heartbeat("memory-vault-watcher");          // while working
//   record_status_ok("memory-vault-watcher");                 // a pass done
//   CellHealth h = status_cell_health("memory-vault-watcher", std::chrono::seconds(120), kCellErrorWindow);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::status {

// Error texts are cut to this many bytes, at a character boundary.
inline constexpr std::size_t kMaxStatusErrorBytes = 1000;
// The window in which a recorded error still counts for the status report.
inline constexpr std::chrono::seconds kCellErrorWindow{86'400};

struct StatusCellError {
  std::uint64_t at_ms = 0;  // Unix milliseconds
  std::string message{};
  bool operator==(const StatusCellError&) const = default;
};

struct StatusCell {
  std::optional<StatusCellError> last_error{};  // the most recent failure; nothing clears it
  std::uint64_t heartbeat_ms = 0;             // the last record of any kind; 0 = none
  std::uint64_t last_ok_ms = 0;               // the last success; 0 = none
  bool operator==(const StatusCell&) const = default;
};

struct CellHealth {
  enum class Kind { healthy, never_started, stale, error };
  Kind kind = Kind::never_started;
  std::chrono::milliseconds stale_age{0};  // with stale
  std::string error{};                       // with error
};

// Records that the cell's owner is alive now; creates the cell when missing.
void record_status_heartbeat(std::string_view cell);
// A success now: heartbeat and last success; the last error stays.
void record_status_ok(std::string_view cell);
// A failure now with the error's display text cut to 1000 bytes, replacing the previous error.
void record_status_error(std::string_view cell, const Error& error);
void record_status_error(std::string_view cell, std::string_view error_text);

// A copy of the cell; the empty cell for an id never recorded.
StatusCell status_cell_snapshot(std::string_view cell);
// A copy of the cell, or none when nothing was ever recorded under that id.
std::optional<StatusCell> status_cell(std::string_view cell);

// The judgement of a cell: a counting error, else never started, else stale by the heartbeat's age when
// a max age is given, else healthy.
CellHealth status_cell_health(std::string_view cell, std::optional<std::chrono::milliseconds> max_age,
                              std::chrono::milliseconds error_window);
CellHealth judge_status_cell(const StatusCell& cell, std::uint64_t now_ms,
                             std::optional<std::chrono::milliseconds> max_age, std::chrono::milliseconds error_window);

// Whether the cell judges healthy without a max age over the report's error window.
bool status_cell_healthy(std::string_view cell);

}  // namespace tavrin::status
