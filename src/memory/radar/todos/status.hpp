// The readings behind the to-do figures of the Radar status: the cached pending-source counts, the
// time of the last extraction as stored, and the accepted external tasks that are due.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "memory/infra/bridge/time_windows.hpp"

namespace tavrin::memory::radar::todos {

struct PendingCounts {
  std::uint64_t threads = 0;
  std::uint64_t events = 0;
};

// The `todos.pending_sources` value: {"threads": T, "events": E} or [T, E]; none for anything else.
[[nodiscard]] std::optional<PendingCounts> parse_pending_counts(std::string_view text);

// A signed decimal ("+5", "-7", "42") with nothing around it; none for any other text.
[[nodiscard]] std::optional<std::int64_t> parse_stored_millis(std::string_view text);

// Where "due today" ends for the status at `now_ms`: the next local midnight (the earlier one when it
// comes twice), or a day after `now_ms` when that midnight falls into a gap of the local clock.
[[nodiscard]] std::int64_t radar_day_end(const infra::bridge::TimeSource& time, std::int64_t now_ms);

// The accepted tasks of the `radar.external-tasks.v1` value whose `dueDate` starts with a date
// ("%Y-%m-%d") on or before `today` (the same form); "Invalid saved tasks" when it is not an array.
[[nodiscard]] Result<std::int64_t> count_due_external_tasks(const nlohmann::json& saved, std::string_view today);

}  // namespace tavrin::memory::radar::todos
