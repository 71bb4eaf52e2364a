#include "status/cells.hpp"

#include <shared_mutex>
#include <unordered_map>

#include "core/text.hpp"
#include "status/clock.hpp"

namespace tavrin::status {
namespace {

struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};

struct Cells {
  std::shared_mutex mutex;
  std::unordered_map<std::string, StatusCell, IdHash, std::equal_to<>> cells;  // guarded by mutex
};

Cells& cells() {
  static Cells* instance = new Cells;  // never destroyed: tasks may report while the process exits
  return *instance;
}

StatusCell& cell_locked(Cells& all, std::string_view id) {
  auto it = all.cells.find(id);
  if (it == all.cells.end()) it = all.cells.emplace(std::string(id), StatusCell{}).first;
  return it->second;
}

}  // namespace

void record_status_heartbeat(std::string_view id) {
  Cells& all = cells();
  std::unique_lock lock(all.mutex);
  cell_locked(all, id).heartbeat_ms = status_now_ms();
}

void record_status_ok(std::string_view id) {
  Cells& all = cells();
  std::unique_lock lock(all.mutex);
  StatusCell& cell = cell_locked(all, id);
  const std::uint64_t now = status_now_ms();
  cell.heartbeat_ms = now;
  cell.last_ok_ms = now;
}

void record_status_error(std::string_view id, std::string_view error_text) {
  Cells& all = cells();
  std::unique_lock lock(all.mutex);
  StatusCell& cell = cell_locked(all, id);
  const std::uint64_t now = status_now_ms();
  cell.heartbeat_ms = now;
  cell.last_error = StatusCellError{now, std::string(utf8_prefix(error_text, kMaxStatusErrorBytes))};
}

void record_status_error(std::string_view id, const Error& error) { record_status_error(id, error.what()); }

StatusCell status_cell_snapshot(std::string_view id) { return status_cell(id).value_or(StatusCell{}); }

std::optional<StatusCell> status_cell(std::string_view id) {
  Cells& all = cells();
  std::shared_lock lock(all.mutex);
  auto it = all.cells.find(id);
  if (it == all.cells.end()) return std::nullopt;
  return it->second;
}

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

CellHealth status_cell_health(std::string_view id, std::optional<std::chrono::milliseconds> max_age,
                              std::chrono::milliseconds error_window) {
  const StatusCell cell = status_cell_snapshot(id);
  return judge_status_cell(cell, status_now_ms(), max_age, error_window);
}

bool status_cell_healthy(std::string_view id) {
  return status_cell_health(id, std::nullopt, kCellErrorWindow).kind == CellHealth::Kind::healthy;
}

}  // namespace tavrin::status
