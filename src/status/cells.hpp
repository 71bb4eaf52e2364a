// Status cells: the health that long-running parts of the desktop process publish about themselves
// ("job-object", "tray", "notifications", ...), kept in memory for the status report to read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::status {

// Error texts are cut to this many bytes, at a character boundary.
inline constexpr std::size_t kMaxStatusErrorBytes = 1000;

struct StatusCell {
  std::int64_t heartbeat_ms = 0;  // the last report of either kind, Unix milliseconds
  std::optional<std::int64_t> last_success_ms;
  std::optional<std::int64_t> last_error_ms;
  std::optional<std::string> last_error;
  bool healthy = false;  // whether the last report was a success
};

// Records that the cell's owner is alive now, leaving its verdict as it was; creates the cell when missing.
void record_status_heartbeat(std::string_view cell);
// Marks the cell healthy now, creating it when missing.
void record_status_ok(std::string_view cell);
// Records a failure now with the error's display text, creating the cell when missing.
void record_status_error(std::string_view cell, const Error& error);
void record_status_error(std::string_view cell, std::string_view error_text);

// A copy of the cell, or none when nothing was ever recorded under that id.
std::optional<StatusCell> status_cell(std::string_view cell);

}  // namespace tavrin::status
