#include "status/cells.hpp"

#include <map>
#include <mutex>

#include "core/text.hpp"
#include "core/time.hpp"

namespace tavrin::status {
namespace {

struct Cells {
  std::mutex mutex;
  std::map<std::string, StatusCell, std::less<>> cells;  // guarded by mutex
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
  const std::int64_t now = now_epoch_ms();
  Cells& all = cells();
  std::lock_guard lock(all.mutex);
  cell_locked(all, id).heartbeat_ms = now;
}

void record_status_ok(std::string_view id) {
  const std::int64_t now = now_epoch_ms();
  Cells& all = cells();
  std::lock_guard lock(all.mutex);
  StatusCell& cell = cell_locked(all, id);
  cell.heartbeat_ms = now;
  cell.last_success_ms = now;
  cell.healthy = true;
}

void record_status_error(std::string_view id, std::string_view error_text) {
  const std::int64_t now = now_epoch_ms();
  std::string text(utf8_prefix(error_text, kMaxStatusErrorBytes));
  Cells& all = cells();
  std::lock_guard lock(all.mutex);
  StatusCell& cell = cell_locked(all, id);
  cell.heartbeat_ms = now;
  cell.last_error_ms = now;
  cell.last_error = std::move(text);
  cell.healthy = false;
}

void record_status_error(std::string_view id, const Error& error) { record_status_error(id, error.what()); }

std::optional<StatusCell> status_cell(std::string_view id) {
  Cells& all = cells();
  std::lock_guard lock(all.mutex);
  auto it = all.cells.find(id);
  if (it == all.cells.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavrin::status
