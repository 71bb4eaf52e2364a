// What an agent can say about time (a named range, a free-text query, the cursor of the last page) made
// into exact query bounds. Pure functions of their inputs, the current time and the local time zone, both
// handed in through a TimeSource so that tests fix them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace tavrin::memory::infra::bridge {

struct TimeSource {
  std::shared_ptr<const Clock> clock = shared_real_clock();
  // The local zone's offset from UTC, in seconds, at a Unix second.
  std::function<std::int32_t(std::int64_t unix_seconds)> offset_at;

  // The clock's wall time in Unix milliseconds.
  std::int64_t now_ms() const { return static_cast<std::int64_t>(unix_millis(clock->system_now())); }
};

// The system clock and the device's time zone.
const TimeSource& system_time_source();

struct LocalDate {
  std::int32_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  friend bool operator==(const LocalDate&, const LocalDate&) = default;
};

// The local date of an instant, and the date `days` after `date`.
LocalDate local_date_of(const TimeSource& time, std::int64_t unix_ms);
LocalDate add_days(LocalDate date, std::int64_t days);
// 0 for Monday to 6 for Sunday.
int weekday_from_monday(LocalDate date);

// The first local minute of 00:00 to 03:00 of `date` that exists (the earlier instant when it exists twice),
// in Unix ms; none when a time-zone change removed all of them.
std::optional<std::int64_t> resolve_local_day_start(const TimeSource& time, LocalDate date);
std::optional<std::int64_t> next_local_day_start(const TimeSource& time, LocalDate date);
// The instant the local clock reads 00:00 of `date` (the earlier one when it reads it twice), in Unix ms;
// none when midnight falls into a gap. Unlike the day start, no later minute stands in for it.
std::optional<std::int64_t> local_midnight(const TimeSource& time, LocalDate date);
std::optional<std::int64_t> day_start_ms_after(const TimeSource& time, LocalDate date, std::int64_t days);

// The local date of `unix_ms` as that date's 00:00 UTC, in Unix ms: comparable with all-day event dates.
std::int64_t local_day_start_ms(const TimeSource& time, std::int64_t unix_ms);

// RFC 3339 as the bridge reads it: 'T', 't' or a space between date and time, 'Z', 'z' or an offset.
// Nanoseconds since the epoch; never trims.
[[nodiscard]] Result<std::int64_t> parse_bridge_time_ns(std::string_view text);
// Trimmed and parsed, then written in UTC with +00:00 and the fewest fraction digits (0, 3, 6 or 9);
// none when absent or unreadable.
std::optional<std::string> normalize_rfc3339_opt(const std::optional<std::string>& text);

struct RecallWindow {
  std::optional<std::string> since;
  std::optional<std::string> until;
  friend bool operator==(const RecallWindow&, const RecallWindow&) = default;
};
// Screen recall and meetings: unknown names and missing day starts leave the given bounds as they are.
RecallWindow resolve_recall_window(const TimeSource& time, const std::optional<std::string>& range,
                                   const std::optional<std::string>& since, const std::optional<std::string>& until);

struct MsWindow {
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;  // inclusive
  friend bool operator==(const MsWindow&, const MsWindow&) = default;
};
// The Radar agenda; none is invalid-range (an unknown name or a day without a start).
std::optional<MsWindow> resolve_agenda_window(const TimeSource& time, std::optional<std::int64_t> since,
                                              std::optional<std::int64_t> until,
                                              const std::optional<std::string>& range);

// The start of the Radar change feed: outer none is invalid-range; inner none, no bound.
std::optional<std::optional<std::int64_t>> resolve_changes_since(const TimeSource& time,
                                                                 std::optional<std::int64_t> since,
                                                                 const std::optional<std::string>& range);

// Free text as an FTS5 MATCH expression of AND-ed terms: words of 3 or more bytes of letters, digits, '-'
// and '_' match as prefixes, other words exactly; no word gives the empty phrase "".
std::string fts_phrase_query(std::string_view text);

// A mail thread's bodies kept within the answer's budget, the newest messages first.
inline constexpr std::size_t kThreadBodyBudget = 16000;
inline constexpr std::size_t kMessageBodyBudget = 4000;
// Counts in Unicode scalar values; none stands for a message without body text.
void cap_thread_bodies(std::vector<std::optional<std::string>*> bodies_oldest_first);

inline constexpr std::string_view kInvalidRadarCursor = "invalid Radar page cursor";
struct RadarPageCursor {
  std::int64_t position = 0;
  std::string key;
  friend bool operator==(const RadarPageCursor&, const RadarPageCursor&) = default;
};
// "<signed decimal>:<key>"; none without a cursor; the error "invalid Radar page cursor".
[[nodiscard]] Result<std::optional<RadarPageCursor>> parse_radar_page_cursor(const std::optional<std::string>& text);

}  // namespace tavrin::memory::infra::bridge
