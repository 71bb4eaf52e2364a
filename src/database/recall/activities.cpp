#include "database/recall/activities.hpp"

#include <algorithm>
#include <cstdint>
#include <queue>
#include <tuple>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "database/app/bound_statement.hpp"
#include "database/connection.hpp"
#include "database/record_fields.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::recall {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kMostEvidenceFrames = 10001;
constexpr std::int64_t kMostListedActivities = 2000;

Error conversion_error(int column, const std::string& cause) {
  return Error("Conversion error at column " + std::to_string(column) + ": " + cause);
}

// A JSON array column of one element type; trailing white space is all JSON allows after it anyway.
template <class T>
Result<std::vector<T>> json_array_column(const Statement& row, int column) {
  TAVRIN_ASSIGN_OR_RETURN(std::string text, row.get_text(column));
  try {
    Result<nlohmann::json> parsed = parse_json(text);
    if (!parsed) return fail(conversion_error(column, parsed.error().what()));
    const nlohmann::json value = std::move(*parsed);
    if (!value.is_array()) return fail(conversion_error(column, "not an array"));
    std::vector<T> out;
    for (const nlohmann::json& item : value) {
      if constexpr (std::is_same_v<T, std::string>) {
        if (!item.is_string()) return fail(conversion_error(column, "not a string"));
      } else {
        if (!item.is_number_integer()) return fail(conversion_error(column, "not an integer"));
        // The parser keeps a number past the signed range as unsigned; read as signed it would wrap.
        if (item.is_number_unsigned() && item.get<std::uint64_t>() > std::uint64_t{INT64_MAX}) {
          return fail(conversion_error(column, "out of range for a 64-bit id"));
        }
      }
      out.push_back(item.get<T>());
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return fail(conversion_error(column, e.what()));
  }
}

Result<std::vector<ActivitySegment>> read_activities(Statement& stmt) {
  return collect_rows<ActivitySegment>(stmt, [](const Statement& row) { return read_activity_row(row); });
}

}  // namespace

std::string timeline_utc_text(std::int64_t epoch_ns) {
  return format_rfc3339_ns(epoch_ns, shortest_fraction_digits(epoch_ns), UtcSuffix::offset);
}

Result<std::int64_t> parse_activity_instant(std::string_view text) {
  if (text.size() > 10 && text[10] == ' ') {
    std::string copy(text);
    copy[10] = 'T';
    return parse_rfc3339_ns(copy);
  }
  return parse_rfc3339_ns(text);
}

Result<std::string> normalize_activity_timestamp(std::string_view text) {
  Result<std::int64_t> ns = parse_activity_instant(text);
  if (!ns) return fail(Error("invalid activity timestamp"));
  return timeline_utc_text(*ns);
}

std::size_t utf8_character_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

Status check_activity_range(std::string_view start, std::string_view end) {
  // Read as the store reads the same bounds: a space may stand for the "T".
  Result<std::int64_t> from = parse_activity_instant(start);
  if (!from) return fail("Invalid activity start time");
  Result<std::int64_t> to = parse_activity_instant(end);
  if (!to) return fail("Invalid activity end time");
  constexpr std::int64_t kMostSpanNs = std::int64_t{32} * 86400 * kNanosPerSecond;
  // Unsigned: the moments of three centuries lie further apart than a signed difference holds.
  if (*from >= *to || static_cast<std::uint64_t>(*to) - static_cast<std::uint64_t>(*from) > std::uint64_t{kMostSpanNs}) {
    return fail("Choose an activity range of up to 32 days");
  }
  return {};
}

Result<std::string> user_activity_title(std::string_view title) {
  const std::string trimmed(trim_unicode_space(title));
  const std::size_t characters = utf8_character_count(trimmed);
  if (characters < 1 || characters > 160) return fail("Activity titles must contain between 1 and 160 characters");
  return trimmed;
}

Result<ActivitySegment> read_activity_row(const Statement& row) {
  ActivitySegment segment;
  TAVRIN_RETURN_IF_ERROR(
      app::read_columns(row, 0, segment.id, segment.start_at, segment.end_at, segment.title, segment.summary));
  TAVRIN_ASSIGN_OR_RETURN(segment.apps, json_array_column<std::string>(row, 5));
  TAVRIN_ASSIGN_OR_RETURN(segment.source_frame_ids, json_array_column<std::int64_t>(row, 6));
  std::int64_t edited = 0;
  TAVRIN_RETURN_IF_ERROR(app::read_columns(row, 7, segment.representative_frame_id, segment.updated_at, edited));
  segment.title_edited = edited != 0;
  return segment;
}

nlohmann::ordered_json activity_segment_json(const ActivitySegment& segment) {
  constexpr auto kFields = TAVRIN_RECORD_FIELDS(id, start_at, end_at, title, summary, apps, source_frame_ids,
                                                representative_frame_id, title_edited, updated_at);
  return record_json(segment, kFields, RecordKeys::member_name);
}

Result<ActivityProcessingState> load_activity_processing_state(Connection& conn, std::string_view boundary) {
  TAVRIN_ASSIGN_OR_RETURN(std::string since, normalize_activity_timestamp(boundary));
  TAVRIN_ASSIGN_OR_RETURN(auto insert, conn.prepare("INSERT INTO activity_processing_state (id, eligible_since, cursor, "
                                                    "revision_since) VALUES (1, ?1, ?1, ?1) ON CONFLICT(id) DO NOTHING"));
  TAVRIN_RETURN_IF_ERROR(insert.bind(1, since));
  TAVRIN_RETURN_IF_ERROR(insert.run());
  TAVRIN_ASSIGN_OR_RETURN(
      auto select, conn.prepare("SELECT eligible_since, cursor, revision_since FROM activity_processing_state WHERE id = 1"));
  TAVRIN_ASSIGN_OR_RETURN(auto state, first_row<ActivityProcessingState>(select, [](RowReader& row) {
                            return ActivityProcessingState{row.text(0), row.text(1), row.text(2)};
                          }));
  if (!state) return fail("activity processing state missing after insert");
  return std::move(*state);
}

Status advance_activity_cursor(Connection& conn, std::string_view time) {
  TAVRIN_ASSIGN_OR_RETURN(std::string moment, normalize_activity_timestamp(time));
  TAVRIN_ASSIGN_OR_RETURN(auto update, conn.prepare("UPDATE activity_processing_state SET cursor = MAX(cursor, ?1), "
                                                    "revision_since = MAX(cursor, ?1) WHERE id = 1"));
  TAVRIN_RETURN_IF_ERROR(update.bind(1, moment));
  return update.run();
}

Result<std::vector<EvidenceFrame>> load_activity_evidence_frames(Connection& conn, std::string_view start,
                                                                 std::string_view end, std::int64_t limit) {
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t start_ns, parse_activity_instant(start));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t end_ns, parse_activity_instant(end));
  const auto most = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, kMostEvidenceFrames));
  TAVRIN_ASSIGN_OR_RETURN(
      auto stmt, database::app::prepare_bound(
                     conn,
                     "SELECT id, timestamp, app_name, substr(window_name, 1, 512), substr(full_text, 1, 4000), "
                     "JULIANDAY(timestamp) FROM frames WHERE JULIANDAY(timestamp) >= JULIANDAY(?1) AND "
                     "JULIANDAY(timestamp) <= JULIANDAY(?2) ORDER BY JULIANDAY(timestamp), id",
                     timeline_utc_text(start_ns), timeline_utc_text(end_ns)));

  // Julian days blur sub-millisecond order: frames sharing one may come in another order than their exact
  // times, so the kept set is the smallest (time, id) seen, with the largest on top to be replaced.
  using Key = std::tuple<std::int64_t, std::int64_t, std::size_t>;
  std::priority_queue<Key> largest;
  std::vector<std::pair<std::int64_t, EvidenceFrame>> kept;
  bool full = false;
  double threshold = 0;
  TAVRIN_RETURN_IF_ERROR(for_each_row(stmt, [&](const Statement& row) -> Result<RowWalk> {
    TAVRIN_ASSIGN_OR_RETURN(double day, row.get_double(5));
    if (full && day > threshold) return RowWalk::stop;
    TAVRIN_ASSIGN_OR_RETURN(std::string stamp, row.get_text(1));
    Result<std::int64_t> at = parse_activity_instant(stamp);
    if (!at) return fail(conversion_error(1, "invalid capture timestamp"));
    if (*at < start_ns || *at >= end_ns) return RowWalk::next;
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t id, row.get_int64(0));
    std::size_t slot = kept.size();
    if (kept.size() == most) {
      if (std::make_pair(*at, id) >= std::make_pair(std::get<0>(largest.top()), std::get<1>(largest.top()))) {
        return RowWalk::next;
      }
      slot = std::get<2>(largest.top());
      largest.pop();
    }
    EvidenceFrame frame{.id = id, .timestamp = std::move(stamp), .app_name = {}, .window_name = {}, .full_text = {}};
    TAVRIN_ASSIGN_OR_RETURN(frame.app_name, row.get_optional_text(2));
    TAVRIN_ASSIGN_OR_RETURN(frame.window_name, row.get_optional_text(3));
    TAVRIN_ASSIGN_OR_RETURN(frame.full_text, row.get_optional_text(4));
    if (slot == kept.size()) {
      kept.emplace_back(*at, std::move(frame));
    } else {
      kept[slot] = {*at, std::move(frame)};
    }
    largest.emplace(*at, id, slot);
    if (kept.size() == most) {
      full = true;
      threshold = day;
    }
    return RowWalk::next;
  }));
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return std::make_pair(a.first, a.second.id) < std::make_pair(b.first, b.second.id);
  });
  std::vector<EvidenceFrame> frames;
  frames.reserve(kept.size());
  for (auto& [at, frame] : kept) frames.push_back(std::move(frame));
  return frames;
}

Result<std::vector<ActivitySegment>> list_activities_in_range(Connection& conn, std::string_view from,
                                                              std::string_view to, std::int64_t limit) {
  TAVRIN_ASSIGN_OR_RETURN(std::string lower, normalize_activity_timestamp(from));
  TAVRIN_ASSIGN_OR_RETURN(std::string upper, normalize_activity_timestamp(to));
  TAVRIN_ASSIGN_OR_RETURN(
      auto stmt, database::app::prepare_bound(
                     conn,
                     "SELECT " + std::string(kActivityColumns) +
                         " FROM activity_segments WHERE JULIANDAY(end_at) >= JULIANDAY(?1) AND end_at > ?1 AND "
                         "JULIANDAY(start_at) <= JULIANDAY(?2) AND start_at < ?2 ORDER BY JULIANDAY(start_at) "
                         "DESC, start_at DESC, id DESC LIMIT ?3",
                     lower, upper, std::clamp<std::int64_t>(limit, 1, kMostListedActivities)));
  TAVRIN_ASSIGN_OR_RETURN(auto cards, read_activities(stmt));
  std::reverse(cards.begin(), cards.end());
  return cards;
}

Result<std::optional<ActivitySegment>> latest_activity_ending_by(Connection& conn, std::string_view time) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT " + std::string(kActivityColumns) +
                                                  " FROM activity_segments WHERE JULIANDAY(end_at) <= JULIANDAY(?1) AND "
                                                  "end_at <= ?1 ORDER BY JULIANDAY(end_at) DESC, end_at DESC, id DESC "
                                                  "LIMIT 1"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, time));
  return first_row<ActivitySegment>(stmt, [](const Statement& row) { return read_activity_row(row); });
}

Result<std::optional<ActivitySegment>> rename_activity(Connection& conn, std::int64_t id, std::string_view title,
                                                      std::string_view updated_at) {
  TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
      conn, "UPDATE activity_segments SET user_title = ?1, updated_at = ?2 WHERE id = ?3", title, updated_at, id));
  TAVRIN_ASSIGN_OR_RETURN(auto select,
                          conn.prepare("SELECT " + std::string(kActivityColumns) + " FROM activity_segments WHERE id = ?1"));
  TAVRIN_RETURN_IF_ERROR(select.bind(1, id));
  return first_row<ActivitySegment>(select, [](const Statement& row) { return read_activity_row(row); });
}

}  // namespace tavrin::database::recall
