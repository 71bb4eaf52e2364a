// Activity cards in the timeline database: the generator's single progress row (where it started, how
// far it got, below which stored cards are frozen), the frames of a window as evidence for the next
// cards, and the cards themselves read by window, by end, or renamed by the user. Every time this store
// writes is normalised (UTC, "+00:00", shortest exact fraction) so that stored times compare as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavrin::database {
class Connection;
class Statement;
}  // namespace tavrin::database

namespace tavrin::database::recall {

struct ActivityProcessingState {
  std::string eligible_since;
  std::string cursor;
  std::string revision_since;
};

struct ActivitySegment {
  std::int64_t id = 0;
  std::string start_at;
  std::string end_at;
  std::string title;  // the user's when set
  std::string summary;
  std::vector<std::string> apps;
  std::vector<std::int64_t> source_frame_ids;
  std::optional<std::int64_t> representative_frame_id;
  bool title_edited = false;
  std::string updated_at;
  friend bool operator==(const ActivitySegment&, const ActivitySegment&) = default;
};

struct EvidenceFrame {
  std::int64_t id = 0;
  std::string timestamp;  // as stored
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;  // at most 512 characters
  std::optional<std::string> full_text;    // at most 4000 characters
};

// The card columns every read selects, in `read_activity_row`'s order.
inline constexpr std::string_view kActivityColumns =
    "id, start_at, end_at, COALESCE(user_title, title), summary, apps, source_frame_ids, representative_frame_id, "
    "updated_at, user_title IS NOT NULL";

// An instant as the timeline writes its own times: UTC, "+00:00", no fraction for a whole second, else
// 3, 6 or 9 digits, so that such texts compare as text in time order.
std::string timeline_utc_text(std::int64_t epoch_ns);
// RFC 3339, also with a space in place of the "T" between date and time, as some writers of the timeline
// store them; the parser's own error.
[[nodiscard]] Result<std::int64_t> parse_activity_instant(std::string_view text);
// Any RFC 3339 offset → that form; the error "invalid activity timestamp".
[[nodiscard]] Result<std::string> normalize_activity_timestamp(std::string_view text);
// Unicode characters of valid UTF-8.
std::size_t utf8_character_count(std::string_view text);

[[nodiscard]] Result<ActivitySegment> read_activity_row(const Statement& row);
// The keys in declaration order; "representative_frame_id" is always written.
nlohmann::ordered_json activity_segment_json(const ActivitySegment& segment);

// The window `recall_activities` may ask for: both RFC 3339 ("Invalid activity start time", "Invalid
// activity end time"), start before end and at most 32 days apart ("Choose an activity range of up to 32
// days").
[[nodiscard]] Status check_activity_range(std::string_view start, std::string_view end);
// A user's title trimmed of white space, 1 to 160 characters ("Activity titles must contain between 1
// and 160 characters").
[[nodiscard]] Result<std::string> user_activity_title(std::string_view title);

// The first call fixes all three times at `boundary`; later calls read them unchanged.
[[nodiscard]] Result<ActivityProcessingState> load_activity_processing_state(Connection& conn,
                                                                            std::string_view boundary);
// Cursor and revision floor both become the later of the old cursor and `time`; no row, no change.
[[nodiscard]] Status advance_activity_cursor(Connection& conn, std::string_view time);
// The earliest `limit` (1 to 10001) frames of [start, end) by exact time, then id; ascending.
[[nodiscard]] Result<std::vector<EvidenceFrame>> load_activity_evidence_frames(Connection& conn, std::string_view start,
                                                                               std::string_view end, std::int64_t limit);
// Cards ending after `from` and starting before `to`: the newest `limit` (1 to 2000) by start, oldest first.
[[nodiscard]] Result<std::vector<ActivitySegment>> list_activities_in_range(Connection& conn, std::string_view from,
                                                                            std::string_view to, std::int64_t limit);
[[nodiscard]] Result<std::optional<ActivitySegment>> latest_activity_ending_by(Connection& conn, std::string_view time);
// Sets the user's title; none when no card has `id`.
[[nodiscard]] Result<std::optional<ActivitySegment>> rename_activity(Connection& conn, std::int64_t id,
                                                                    std::string_view title, std::string_view updated_at);

}  // namespace tavrin::database::recall
