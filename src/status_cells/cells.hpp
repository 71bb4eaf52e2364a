// Status cells: the health that long-running parts of the desktop process publish about themselves
// ("job-object", "tray", "memory-bridge", ...), kept in memory for the status report to judge.
//
//   record_status_heartbeat("memory-vault-watcher");          // while working
//   record_status_ok("memory-vault-watcher");                 // a pass done
//   CellHealth h = status_cells().health("memory-vault-watcher", std::chrono::seconds(120), kCellErrorWindow);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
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

// A registry of cells, stamped by its own clock. A cell comes into being with its first record and is
// never removed.
class StatusCells {
 public:
  explicit StatusCells(std::shared_ptr<const Clock> clock = shared_real_clock()) : clock_(std::move(clock)) {}

  void record_heartbeat(std::string_view cell);
  void record_ok(std::string_view cell);
  void record_error(std::string_view cell, std::string_view error_text);

  std::optional<StatusCell> cell(std::string_view cell) const;
  StatusCell snapshot(std::string_view cell) const { return this->cell(cell).value_or(StatusCell{}); }
  // The judgement of the cell at the clock's current reading.
  CellHealth health(std::string_view cell, std::optional<std::chrono::milliseconds> max_age,
                    std::chrono::milliseconds error_window) const;

 private:
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
  };
  StatusCell& cell_locked(std::string_view id);
  std::uint64_t now_ms() const;

  // Constant after construction.
  std::shared_ptr<const Clock> clock_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, StatusCell, IdHash, std::equal_to<>> cells_;  // guarded by mutex_
};

// The process's registry, on the real clock: the long-running tasks of every subsystem write it, the
// status report reads it. Never destroyed, since tasks may report while the process exits.
StatusCells& status_cells();

// The free functions below act on status_cells().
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
CellHealth judge_status_cell(const StatusCell& cell, std::uint64_t now_ms,
                             std::optional<std::chrono::milliseconds> max_age, std::chrono::milliseconds error_window);

// Whether the cell judges healthy without a max age over the report's error window.
bool status_cell_healthy(std::string_view cell);

}  // namespace tavrin::status
