#include "database/recall/meetings.hpp"

#include <algorithm>
#include <cmath>

#include "core/text.hpp"
#include "core/time.hpp"
#include "database/app/bound_statement.hpp"
#include "database/connection.hpp"
#include "database/recall/activities.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::recall {

namespace {

constexpr const char* kMeetingColumns = "SELECT id, app_name, title, started_at, ended_at FROM meetings";

MeetingRecord read_meeting(RowReader& row) {
  return {.id = row.int64(0),
          .app_name = row.optional_text(1),
          .title = row.optional_text(2),
          .started_at = row.optional_text(3),
          .ended_at = row.optional_text(4)};
}

// The id of the first row, none when there is none or the lookup fails.
std::optional<std::int64_t> lookup_id(Statement& stmt) {
  Result<std::optional<std::int64_t>> id =
      first_row<std::int64_t>(stmt, [](RowReader& row) { return row.int64(0); });
  return id ? *id : std::nullopt;
}

}  // namespace

Result<std::int64_t> open_meeting_record(Connection& conn, std::string_view app_name,
                                         const std::optional<std::string>& title, double reopen_window_secs,
                                         std::string_view now) {
  if (auto open = conn.prepare("SELECT id FROM meetings WHERE app_name = ?1 AND ended_at IS NULL ORDER BY id DESC LIMIT 1");
      open && open->bind(1, app_name)) {
    if (auto id = lookup_id(*open)) return *id;
  }
  // `> 0` is false for NaN as well.
  if (reopen_window_secs > 0) {
    auto ended = conn.prepare(
        "SELECT id FROM meetings WHERE app_name = ?1 AND ended_at IS NOT NULL AND (JULIANDAY(?2) - "
        "JULIANDAY(ended_at)) * 86400.0 <= ?3 ORDER BY id DESC LIMIT 1");
    if (ended && ended->bind(1, app_name) && ended->bind(2, now) && ended->bind(3, reopen_window_secs)) {
      if (auto id = lookup_id(*ended)) {
        TAVRIN_RETURN_IF_ERROR(reopen_meeting_record(conn, *id));
        return *id;
      }
    }
  }
  TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
      conn, "INSERT INTO meetings (title, app_name, started_at) VALUES (?1, ?2, ?3)", title, app_name, now));
  return conn.last_insert_rowid();
}

Status reopen_meeting_record(Connection& conn, std::int64_t id) {
  TAVRIN_ASSIGN_OR_RETURN(auto update, conn.prepare("UPDATE meetings SET ended_at = NULL WHERE id = ?1"));
  TAVRIN_RETURN_IF_ERROR(update.bind(1, id));
  return update.run();
}

Status update_meeting_app(Connection& conn, std::int64_t id, std::string_view app_name,
                          const std::optional<std::string>& title) {
  return database::app::exec_bound(conn, "UPDATE meetings SET app_name = ?1, title = COALESCE(title, ?2) WHERE id = ?3",
                                   app_name, title, id);
}

Status end_meeting_record(Connection& conn, std::int64_t id, std::string_view now) {
  return database::app::exec_bound(conn, "UPDATE meetings SET ended_at = ?1 WHERE id = ?2 AND ended_at IS NULL", now,
                                   id);
}

Status insert_meeting_transcript_segment(Connection& conn, const MeetingTranscriptSegment& segment,
                                         std::string_view now) {
  // Captions arrive with times in whatever form their source wrote; one unreadable time would otherwise
  // fail every later export of the period.
  Result<std::int64_t> at = parse_rfc3339_ns(trim_unicode_space(segment.created_at));
  const std::string created_at = at ? timeline_utc_text(*at) : std::string(now);
  return database::app::exec_bound(conn,
                                   "INSERT INTO meeting_transcript_segments (meeting_id, transcript, start_time, "
                                   "end_time, is_partial, created_at) VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                                   segment.meeting_id, segment.transcript, segment.start_time, segment.end_time,
                                   created_at);
}

Result<std::int64_t> max_transcription_id(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto select, conn.prepare("SELECT COALESCE(MAX(id), 0) FROM audio_transcriptions"));
  TAVRIN_ASSIGN_OR_RETURN(auto id, first_row<std::int64_t>(select, [](RowReader& row) { return row.int64(0); }));
  return id.value_or(0);
}

Result<std::vector<NewTranscription>> load_new_transcripts(Connection& conn, std::int64_t after_id,
                                                          const std::array<std::string, 4>& markers) {
  TAVRIN_ASSIGN_OR_RETURN(auto select,
                          conn.prepare("SELECT at.id, at.transcription, at.timestamp, at.start_time, at.end_time FROM "
                                       "audio_transcriptions at JOIN audio_chunks ac ON ac.id = at.audio_chunk_id "
                                       "WHERE at.id > ?1 AND ac.device_name IN (?2, ?3, ?4, ?5) ORDER BY at.id ASC "
                                       "LIMIT 64"));
  TAVRIN_RETURN_IF_ERROR(select.bind(1, after_id));
  for (int i = 0; i < 4; ++i) TAVRIN_RETURN_IF_ERROR(select.bind(i + 2, markers[static_cast<std::size_t>(i)]));
  return collect_rows<NewTranscription>(select, [](RowReader& row) {
    return NewTranscription{.id = row.int64(0),
                            .transcription = row.text(1),
                            .timestamp = row.optional_text(2),
                            .start_time = row.optional_real(3),
                            .end_time = row.optional_real(4)};
  });
}

std::int64_t recent_meetings_limit(std::optional<std::uint64_t> limit) {
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit.value_or(100), 1, 500));
}

Result<std::vector<MeetingRecord>> list_recent_meetings(Connection& conn, std::int64_t limit) {
  TAVRIN_ASSIGN_OR_RETURN(auto select, conn.prepare(std::string(kMeetingColumns) + " ORDER BY id DESC LIMIT ?1"));
  TAVRIN_RETURN_IF_ERROR(select.bind(1, limit));
  return collect_rows<MeetingRecord>(select, read_meeting);
}

Result<std::optional<MeetingRecord>> find_meeting(Connection& conn, std::int64_t id) {
  TAVRIN_ASSIGN_OR_RETURN(auto select, conn.prepare(std::string(kMeetingColumns) + " WHERE id = ?1"));
  TAVRIN_RETURN_IF_ERROR(select.bind(1, id));
  return first_row<MeetingRecord>(select, read_meeting);
}

}  // namespace tavrin::database::recall
