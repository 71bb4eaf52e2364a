// The Radar status snapshot: which Google services are connected and how far their cache is synced,
// the sync in progress and the last one's outcome, the cache's size and the to-do figures, read one after
// the other and changing nothing; and the readings behind it (the cached pending-source counts, the time
// of the last extraction as stored, the accepted external tasks that are due).
//
//   Result<RadarStatus> status = co_await radar_status_snapshot(RadarStatusServices{.db = db, ...});
//   ordered_json answer = radar_status_json(*status);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "integrations/google/tokens.hpp"
#include "memory/infra/bridge/time_windows.hpp"
#include "memory/radar/cache_store.hpp"

namespace tavrin::memory::radar {
class RadarSync;
}

namespace tavrin::memory::radar::todos {

struct RadarServiceStatus {
  bool connected = false;
  std::optional<std::string> email{};
  bool backfill_done = false;
  std::optional<std::int64_t> last_sync_at{};
  std::optional<std::string> last_error{};
  std::optional<std::int64_t> baseline_at{};
};

struct RadarTodoSummary {
  std::int64_t for_review = 0;
  // Accepted to-dos due before the day ends and not snoozed past now; the command adds external tasks.
  std::int64_t due_today = 0;
  std::int64_t pending_sources = 0;
  std::optional<std::int64_t> last_extract_at{};
  std::optional<std::string> last_extract_error{};
  std::int64_t decisions = 0;
};

struct RadarStatus {
  std::vector<std::string> enabled_sources{};  // "gmail", then "calendar", those switched on
  RadarServiceStatus gmail{};
  RadarServiceStatus calendar{};
  bool syncing = false;
  std::optional<std::int64_t> last_sync_at{};
  std::optional<bool> last_sync_ok{};
  std::optional<std::string> last_error{};
  RadarCacheCounts counts{};
  RadarTodoSummary todos{};
  std::int64_t window_days = 14;
};

// What the snapshot reads besides the memory index. No sync: the sources read as switched on and none
// runs; no Google account services: no token is stored.
struct RadarStatusServices {
  database::vault::Db db;
  std::shared_ptr<const RadarSync> sync{};
  std::shared_ptr<const integrations::google::GoogleAccountServices> google{};
  const infra::bridge::TimeSource* time = &infra::bridge::system_time_source();
};

// Reads one after the other, each awaited before the next; the first failing memory-index read is the
// answer ("sqlite call: ..."), and no partial record.
[[nodiscard]] Task<Result<RadarStatus>> radar_status_snapshot(RadarStatusServices services);

// Every key written, null for an absent value, in the record's order.
[[nodiscard]] nlohmann::ordered_json radar_status_json(const RadarStatus& status);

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
