#include "status_cells/cells.hpp"

#include <mutex>

#include "core/text.hpp"

namespace tavrin::status {

StatusCell& StatusCells::cell_locked(std::string_view id) {
  auto it = cells_.find(id);
  if (it == cells_.end()) it = cells_.emplace(std::string(id), StatusCell{}).first;
  return it->second;
}

std::uint64_t StatusCells::now_ms() const { return unix_millis(clock_->system_now()); }

// Each record reads the clock under the lock, so records land in the order of their times: an error
// recorded after a success never carries an earlier time than that success.
void StatusCells::record_heartbeat(std::string_view id) {
  std::unique_lock lock(mutex_);
  const std::uint64_t now = now_ms();
  cell_locked(id).heartbeat_ms = now;
}

void StatusCells::record_ok(std::string_view id) {
  std::unique_lock lock(mutex_);
  const std::uint64_t now = now_ms();
  StatusCell& cell = cell_locked(id);
  cell.heartbeat_ms = now;
  cell.last_ok_ms = now;
}

void StatusCells::record_error(std::string_view id, std::string_view error_text) {
  std::unique_lock lock(mutex_);
  const std::uint64_t now = now_ms();
  StatusCell& cell = cell_locked(id);
  cell.heartbeat_ms = now;
  cell.last_error = StatusCellError{now, std::string(utf8_prefix(error_text, kMaxStatusErrorBytes))};
}

std::optional<StatusCell> StatusCells::cell(std::string_view id) const {
  std::shared_lock lock(mutex_);
  auto it = cells_.find(id);
  if (it == cells_.end()) return std::nullopt;
  return it->second;
}

CellHealth StatusCells::health(std::string_view id, std::optional<std::chrono::milliseconds> max_age,
                               std::chrono::milliseconds error_window) const {
  return judge_status_cell(snapshot(id), now_ms(), max_age, error_window);
}

StatusCells& status_cells() {
  static StatusCells* instance = new StatusCells;
  return *instance;
}

void record_status_heartbeat(std::string_view id) { status_cells().record_heartbeat(id); }
void record_status_ok(std::string_view id) { status_cells().record_ok(id); }
void record_status_error(std::string_view id, std::string_view error_text) {
  status_cells().record_error(id, error_text);
}
// A cell shows what failed, the outermost context; the whole chain goes to the log where the caller writes it.
void record_status_error(std::string_view id, const Error& error) {
  record_status_error(id, error.context().empty() ? error.message() : error.context().back());
}

StatusCell status_cell_snapshot(std::string_view id) { return status_cells().snapshot(id); }
std::optional<StatusCell> status_cell(std::string_view id) { return status_cells().cell(id); }

CellHealth judge_status_cell(const StatusCell& cell, std::uint64_t now_ms,
                             std::optional<std::chrono::milliseconds> max_age, std::chrono::milliseconds error_window) {
  auto age_of = [now_ms](std::uint64_t at) { return now_ms > at ? now_ms - at : 0; };
  if (cell.last_error && cell.last_error->at_ms >= cell.last_ok_ms &&
      age_of(cell.last_error->at_ms) <= static_cast<std::uint64_t>(error_window.count())) {
    return CellHealth{.kind = CellHealth::Kind::error, .stale_age = {}, .error = cell.last_error->message};
  }
  if (cell.heartbeat_ms == 0) return CellHealth{.kind = CellHealth::Kind::never_started, .stale_age = {}, .error = {}};
  if (max_age) {
    const std::uint64_t age = age_of(cell.heartbeat_ms);
    if (age > static_cast<std::uint64_t>(max_age->count())) {
      return CellHealth{.kind = CellHealth::Kind::stale,
                        .stale_age = std::chrono::milliseconds(static_cast<std::int64_t>(age)),
                        .error = {}};
    }
  }
  return CellHealth{.kind = CellHealth::Kind::healthy, .stale_age = {}, .error = {}};
}

bool status_cell_healthy(std::string_view id) {
  return status_cells().health(id, std::nullopt, kCellErrorWindow).kind == CellHealth::Kind::healthy;
}

}  // namespace tavrin::status
