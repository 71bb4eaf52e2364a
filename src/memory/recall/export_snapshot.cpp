#include "memory/recall/export_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "core/files.hpp"
#include "core/time.hpp"
#include "database/encrypted/key_files.hpp"
#include "database/recall/activities.hpp"
#include "database/row_reader.hpp"
#include "memory/recall/meetings.hpp"

namespace tavrin::memory::recall {

namespace fs = std::filesystem;
using database::Connection;
using database::Statement;

namespace {

void export_utc_function(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_error(context, "export_utc: not a time text", -1);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int size = sqlite3_value_bytes(argv[0]);
  Result<std::int64_t> instant = parse_stored_time(std::string_view(text, static_cast<std::size_t>(size)));
  if (!instant) {
    sqlite3_result_error(context, ("export_utc: " + instant.error().message()).c_str(), -1);
    return;
  }
  const std::string out = export_window_text(*instant);
  sqlite3_result_text(context, out.c_str(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

Status bind_window(Statement& stmt, const ExportInterval& window) {
  if (window.start_ns) {
    TAVRIN_RETURN_IF_ERROR(stmt.bind(1, export_window_text(*window.start_ns)));
  } else {
    TAVRIN_RETURN_IF_ERROR(stmt.bind_null(1));
  }
  return stmt.bind(2, export_window_text(window.end_ns));
}

Result<std::int64_t> stored_time_column(const Statement& stmt, int index) {
  TAVRIN_ASSIGN_OR_RETURN(std::string text, stmt.get_text(index));
  return parse_stored_time(text);
}

Result<std::optional<std::int64_t>> optional_stored_time(const Statement& stmt, int index) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text, stmt.get_optional_text(index));
  if (!text) return std::optional<std::int64_t>{};
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t instant, parse_stored_time(*text));
  return std::optional<std::int64_t>(instant);
}

nlohmann::json nullable(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::optional<std::string> present(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

struct SnapshotState {
  std::vector<ExportMediaItem> media;
  std::unordered_set<std::int64_t> exported_frames;
  ExportCounts counts;
};

Status export_frames(Connection& conn, const ExportInterval& window, const ExportItemSink& sink, SnapshotState& state) {
  TAVRIN_RETURN_IF_ERROR(sink(ExportBeginEntry{"frames.jsonl"}));
  TAVRIN_ASSIGN_OR_RETURN(
      Statement rows,
      conn.prepare("SELECT id,timestamp,app_name,window_name,focused,capture_trigger,\n        "
                   "text_source,full_text,content_hash,snapshot_path FROM frames WHERE " +
                   export_window_predicate(window.start_ns.has_value(), "timestamp", "timestamp", true) +
                   " ORDER BY julianday(timestamp),id"));
  TAVRIN_RETURN_IF_ERROR(bind_window(rows, window));
  TAVRIN_ASSIGN_OR_RETURN(Statement lookup,
                          conn.prepare("SELECT id,snapshot_path FROM frames WHERE content_hash=?1\n        "
                                       "AND snapshot_path IS NOT NULL AND snapshot_path<>'' ORDER BY id DESC LIMIT 1"));
  std::unordered_map<std::string, std::string> by_hash;
  TAVRIN_RETURN_IF_ERROR(database::for_each_row(rows, [&](const Statement&) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t id, rows.get_int64(0));
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t at, stored_time_column(rows, 1));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> app, rows.get_optional_text(2));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> window_name, rows.get_optional_text(3));
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t focused, rows.get_int64(4));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> trigger, rows.get_optional_text(5));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text_source, rows.get_optional_text(6));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> full_text, rows.get_optional_text(7));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> hash_text, rows.get_optional_text(8));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> path_text, rows.get_optional_text(9));
    const std::optional<std::string> hash = present(std::move(hash_text));
    const std::optional<std::string> path = present(std::move(path_text));

    std::optional<std::string> image_id;
    std::optional<ExportMediaItem> made;
    if (hash && by_hash.contains(*hash)) {
      image_id = by_hash.at(*hash);
    } else if (path) {
      made = ExportMediaItem{.id = "image-" + std::to_string(id), .source = path, .extension = "jpg"};
    } else if (hash) {
      lookup.reset();
      TAVRIN_RETURN_IF_ERROR(lookup.bind(1, *hash));
      TAVRIN_ASSIGN_OR_RETURN(bool found, lookup.step());
      if (found) {
        TAVRIN_ASSIGN_OR_RETURN(std::int64_t other, lookup.get_int64(0));
        TAVRIN_ASSIGN_OR_RETURN(std::string other_path, lookup.get_text(1));
        made = ExportMediaItem{.id = "image-" + std::to_string(other), .source = std::move(other_path), .extension = "jpg"};
      } else {
        made = ExportMediaItem{.id = "image-" + std::to_string(id), .source = std::nullopt, .extension = "jpg"};
      }
      lookup.reset();
    }
    if (made) {
      image_id = made->id;
      if (hash) by_hash.emplace(*hash, made->id);
      state.media.push_back(std::move(*made));
    }

    nlohmann::json record = nlohmann::json::object();
    record["app"] = nullable(app);
    record["capture_trigger"] = nullable(trigger);
    record["focused"] = focused != 0;
    record["full_text"] = nullable(full_text);
    record["id"] = id;
    record["image_id"] = nullable(image_id);
    record["text_source"] = nullable(text_source);
    record["timestamp"] = export_time_text(at);
    record["window"] = nullable(window_name);
    TAVRIN_RETURN_IF_ERROR(sink(record));
    state.exported_frames.insert(id);
    ++state.counts.frames;
    return {};
  }));
  return {};
}

struct MeetingAudioSpan {
  std::int64_t meeting = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;  // inclusive
  std::int64_t running_end = 0;
  bool system = false;
};

std::optional<std::string> source_from_device(std::string_view device) {
  if (device == "system") return "system";
  if (device == "default") return "microphone";
  if (device.size() >= 9 && device.ends_with(" (system)")) return "system";
  if (device.starts_with("meeting::")) return "microphone";
  return std::nullopt;
}

Status export_recordings(Connection& conn, const ExportInterval& window, const std::vector<ExportMeetingRow>& meetings,
                         const ExportItemSink& sink, SnapshotState& state) {
  TAVRIN_RETURN_IF_ERROR(sink(ExportBeginEntry{"recordings.jsonl"}));
  std::map<std::string, std::vector<MeetingAudioSpan>, std::less<>> index;
  for (const ExportMeetingRow& meeting : meetings) {
    if (!meeting.app || !meeting.start_ns || !meeting.end_ns) continue;
    std::int64_t end = *meeting.end_ns;
    if (!meeting.unknown_end) {
      if (end == std::numeric_limits<std::int64_t>::min()) continue;
      --end;  // a recorded end is exclusive
    }
    const std::array<std::string, 4> markers = meeting_device_name(*meeting.app, true);
    for (std::size_t i = 0; i < markers.size(); ++i) {
      if (std::find(markers.begin(), markers.begin() + static_cast<std::ptrdiff_t>(i), markers[i]) !=
          markers.begin() + static_cast<std::ptrdiff_t>(i)) {
        continue;
      }
      index[markers[i]].push_back({.meeting = meeting.id, .start = *meeting.start_ns, .end = end, .system = i % 2 == 1});
    }
  }
  for (auto& [marker, spans] : index) {
    std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::int64_t running = std::numeric_limits<std::int64_t>::min();
    for (MeetingAudioSpan& span : spans) span.running_end = running = std::max(running, span.end);
  }

  TAVRIN_ASSIGN_OR_RETURN(
      Statement chunks,
      conn.prepare("SELECT id,timestamp,device_name,file_path,evicted_at\n        FROM audio_chunks WHERE " +
                   export_window_predicate(window.start_ns.has_value(), "timestamp", "timestamp", true) + " ORDER BY id"));
  TAVRIN_RETURN_IF_ERROR(bind_window(chunks, window));
  TAVRIN_ASSIGN_OR_RETURN(
      Statement transcripts,
      conn.prepare("SELECT t.transcription,s.name,t.is_input_device FROM audio_transcriptions t\n        LEFT JOIN "
                   "speakers s ON s.id=t.speaker_id WHERE t.audio_chunk_id=?1 AND length(trim(t.transcription))>0\n   "
                   "     ORDER BY t.offset_index,t.id"));
  TAVRIN_RETURN_IF_ERROR(database::for_each_row(chunks, [&](const Statement&) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t id, chunks.get_int64(0));
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t at, stored_time_column(chunks, 1));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> device_text, chunks.get_optional_text(2));
    const std::string device = device_text.value_or("");

    std::optional<std::int64_t> meeting_id;
    std::optional<std::string> source;
    if (auto found = index.find(device); found != index.end()) {
      const std::vector<MeetingAudioSpan>& spans = found->second;
      auto upper = std::upper_bound(spans.begin(), spans.end(), at,
                                    [](std::int64_t t, const MeetingAudioSpan& span) { return t < span.start; });
      for (auto it = upper; it != spans.begin();) {
        --it;
        if (it->running_end < at) break;
        if (it->end >= at) {
          meeting_id = it->meeting;
          source = it->system ? "system" : "microphone";
          break;
        }
      }
    }
    if (!meeting_id) source = source_from_device(device);

    nlohmann::json lines = nlohmann::json::array();
    transcripts.reset();
    TAVRIN_RETURN_IF_ERROR(transcripts.bind(1, id));
    TAVRIN_RETURN_IF_ERROR(database::for_each_row(transcripts, [&](const Statement&) -> Status {
      TAVRIN_ASSIGN_OR_RETURN(std::string text, transcripts.get_text(0));
      TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> speaker, transcripts.get_optional_text(1));
      TAVRIN_ASSIGN_OR_RETURN(std::optional<std::int64_t> input, transcripts.get_optional_int64(2));
      std::optional<std::string> line_source = source;
      if (input) line_source = *input == 1 ? std::optional<std::string>("microphone") : std::optional<std::string>("system");
      nlohmann::json entry = nlohmann::json::object();
      entry["source"] = nullable(line_source);
      entry["speaker"] = nullable(speaker);
      entry["text"] = std::move(text);
      lines.push_back(std::move(entry));
      return {};
    }));
    transcripts.reset();

    const std::string media_id = "audio-" + std::to_string(id);
    nlohmann::json record = nlohmann::json::object();
    record["end_timestamp"] = export_time_text(at);
    record["id"] = id;
    record["media_id"] = media_id;
    record["meeting_id"] = meeting_id ? nlohmann::json(*meeting_id) : nlohmann::json(nullptr);
    record["source"] = nullable(source);
    record["transcripts"] = std::move(lines);
    TAVRIN_RETURN_IF_ERROR(sink(record));

    TAVRIN_ASSIGN_OR_RETURN(std::string file_path, chunks.get_text(3));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> evicted, chunks.get_optional_text(4));
    std::optional<std::string> file;
    if (!evicted && !file_path.empty()) file = std::move(file_path);
    state.media.push_back({.id = media_id, .source = std::move(file), .extension = "wav"});
    ++state.counts.recordings;
    return {};
  }));
  return {};
}

Status export_meetings(const std::vector<ExportMeetingRow>& meetings, const ExportInterval& window,
                       const ExportItemSink& sink, SnapshotState& state) {
  TAVRIN_RETURN_IF_ERROR(sink(ExportBeginEntry{"meetings.jsonl"}));
  for (const ExportMeetingRow& meeting : meetings) {
    std::optional<std::int64_t> start = meeting.start_ns;
    if (start && window.start_ns) start = std::max(*start, *window.start_ns);
    std::optional<std::int64_t> end = meeting.end_ns;
    if (end) end = std::min(*end, window.end_ns);
    nlohmann::json record = nlohmann::json::object();
    record["app"] = nullable(meeting.app);
    record["end_at"] = end ? nlohmann::json(export_time_text(*end)) : nlohmann::json(nullptr);
    record["end_clipped"] = meeting.end_ns && *meeting.end_ns > window.end_ns;
    record["id"] = meeting.id;
    record["start_at"] = start ? nlohmann::json(export_time_text(*start)) : nlohmann::json(nullptr);
    record["start_clipped"] = meeting.start_ns && window.start_ns && *meeting.start_ns < *window.start_ns;
    record["title"] = nullable(meeting.title);
    record["unknown_end"] = meeting.unknown_end;
    TAVRIN_RETURN_IF_ERROR(sink(record));
    ++state.counts.meetings;
  }
  return {};
}

Status export_activities(Connection& conn, const ExportInterval& window, const ExportItemSink& sink,
                         SnapshotState& state) {
  TAVRIN_RETURN_IF_ERROR(sink(ExportBeginEntry{"activities.jsonl"}));
  TAVRIN_ASSIGN_OR_RETURN(Statement rows,
                          conn.prepare("SELECT " + std::string(database::recall::kActivityColumns) +
                                       " FROM activity_segments WHERE " +
                                       export_window_predicate(window.start_ns.has_value(), "start_at", "end_at", false) +
                                       " ORDER BY id"));
  TAVRIN_RETURN_IF_ERROR(bind_window(rows, window));
  TAVRIN_RETURN_IF_ERROR(database::for_each_row(rows, [&](const Statement&) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(database::recall::ActivitySegment card, database::recall::read_activity_row(rows));
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t start, parse_stored_time(card.start_at));
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t end, parse_stored_time(card.end_at));
    nlohmann::json frames = nlohmann::json::array();
    for (std::int64_t frame : card.source_frame_ids) {
      if (state.exported_frames.contains(frame)) frames.push_back(frame);
    }
    nlohmann::json record = nlohmann::json::object();
    record["apps"] = card.apps;
    record["end_at"] = export_time_text(end);
    record["ends_after_range"] = end > window.end_ns;
    record["id"] = card.id;
    record["representative_frame_id"] =
        card.representative_frame_id && state.exported_frames.contains(*card.representative_frame_id)
            ? nlohmann::json(*card.representative_frame_id)
            : nlohmann::json(nullptr);
    record["source_frame_ids"] = std::move(frames);
    record["start_at"] = export_time_text(start);
    record["starts_before_range"] = window.start_ns && start < *window.start_ns;
    record["summary"] = card.summary;
    record["title"] = card.title;
    record["title_edited"] = card.title_edited;
    TAVRIN_RETURN_IF_ERROR(sink(record));
    ++state.counts.activities;
    return {};
  }));
  return {};
}

Result<std::pair<std::uint64_t, std::uint64_t>> count_pair(Connection& conn, const std::string& sql,
                                                            const ExportInterval& window) {
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
  TAVRIN_RETURN_IF_ERROR(bind_window(stmt, window));
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return fail("Query returned no rows");
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t first, stmt.get_int64(0));
  std::int64_t second = 0;
  if (stmt.column_count() > 1) {
    TAVRIN_ASSIGN_OR_RETURN(second, stmt.get_int64(1));
  }
  return std::pair{static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(second)};
}

Result<MediaSample> sample_media_paths(Connection& conn, const ExportInterval& window, std::string extension,
                                       std::uint64_t count) {
  MediaSample sample{.extension = extension, .paths = {}, .count = count};
  if (count == 0) return sample;
  const std::string predicate = export_window_predicate(window.start_ns.has_value(), "timestamp", "timestamp", true);
  std::set<std::string> paths;
  for (std::string_view direction : {"ASC", "DESC"}) {
    const std::string dir(direction);
    std::string sql;
    if (extension == "jpg") {
      sql = "WITH sample AS (SELECT snapshot_path,content_hash FROM frames\n                    WHERE " + predicate +
            " AND (nullif(snapshot_path,'') IS NOT NULL OR nullif(content_hash,'') IS NOT NULL)\n                    "
            "ORDER BY julianday(timestamp) " + dir + ",id " + dir +
            " LIMIT 4)\n                    SELECT coalesce(nullif(p.snapshot_path,''), (SELECT s.snapshot_path FROM "
            "frames s\n                        WHERE s.content_hash=p.content_hash AND nullif(s.snapshot_path,'') IS "
            "NOT NULL\n                        ORDER BY s.id DESC LIMIT 1)) FROM sample p";
    } else {
      sql = "SELECT file_path FROM audio_chunks WHERE " + predicate +
            " AND evicted_at IS NULL AND file_path<>''\n                    ORDER BY timestamp " + dir + ",id " + dir +
            " LIMIT 4";
    }
    TAVRIN_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
    TAVRIN_RETURN_IF_ERROR(bind_window(stmt, window));
    TAVRIN_RETURN_IF_ERROR(database::for_each_row(stmt, [&](const Statement&) -> Status {
      TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> path, stmt.get_optional_text(0));
      if (path) paths.insert(std::move(*path));
      return {};
    }));
  }
  sample.paths.assign(paths.begin(), paths.end());
  return sample;
}

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

}  // namespace

Result<std::int64_t> parse_stored_time(std::string_view text) {
  if (Result<std::int64_t> direct = parse_rfc3339_ns(text)) return direct;
  if (text.size() > 10 && text[10] == ' ') {
    std::string with_t(text);
    with_t[10] = 'T';
    if (Result<std::int64_t> spaced = parse_rfc3339_ns(with_t)) return spaced;
    // SQLite's CURRENT_TIMESTAMP form: no offset, taken as UTC.
    if (Result<std::int64_t> plain = parse_rfc3339_ns(with_t + "Z")) return plain;
  }
  return fail("invalid stored time \"" + std::string(text) + "\"", "invalid_time");
}

std::string export_window_text(std::int64_t epoch_ns) { return format_rfc3339_ns(epoch_ns, 9); }

Result<ExportConnection> open_export_connection(const fs::path& database) {
  ExportConnection out;
  auto opened = Connection::open(database, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!opened) return fail(std::move(opened).error().set_code(std::string(kExportDatabaseLockedCode)));
  out.conn = std::move(*opened);
  auto keyed = database::encrypted::apply_database_key_file(out.conn, database, database::storage::user_device_file_key());
  if (!keyed) return fail(std::move(keyed).error().set_code(std::string(kExportDatabaseLockedCode)));
  out.hold = std::move(*keyed);
  const int rc = sqlite3_create_function_v2(out.conn.raw(), "export_utc", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                            nullptr, export_utc_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(out.conn.last_error(rc));
  return out;
}

std::string export_window_predicate(bool has_start, std::string_view end_column, std::string_view start_column,
                                    bool start_inclusive) {
  const std::string e(end_column);
  const std::string s(start_column);
  std::string sql = "julianday(" + e + ") <= julianday(?2)\n        AND (julianday(" + e + ") < julianday(?2) OR export_utc(" +
                    e + ") < ?2)";
  if (has_start) {
    sql += " AND julianday(" + s + ") >= julianday(?1)\n            AND (julianday(" + s + ") > julianday(?1) OR export_utc(" +
           s + ") " + (start_inclusive ? ">=" : ">") + " ?1)";
  }
  return sql;
}

Result<std::vector<ExportMeetingRow>> list_export_meetings(Connection& conn, const ExportInterval& window,
                                                           RunningMeetingId running_meeting) {
  TAVRIN_ASSIGN_OR_RETURN(
      Statement rows,
      conn.prepare("SELECT m.id, m.app_name, m.title, m.started_at, m.ended_at,\n        CASE WHEN m.ended_at IS NULL "
                   "THEN\n            (SELECT max(export_utc(s.created_at)) FROM meeting_transcript_segments s WHERE "
                   "s.meeting_id=m.id)\n        END,\n        (m.ended_at IS NULL AND m.id=?1)\n        FROM meetings "
                   "m\n        WHERE (m.started_at IS NULL OR julianday(m.started_at)<=julianday(?2))\n          AND (?3 "
                   "IS NULL OR m.ended_at IS NULL OR julianday(m.ended_at)>=julianday(?3))\n        ORDER BY m.id"));
  TAVRIN_RETURN_IF_ERROR(rows.bind(1, running_meeting));
  TAVRIN_RETURN_IF_ERROR(rows.bind(2, export_window_text(window.end_ns)));
  if (window.start_ns) {
    TAVRIN_RETURN_IF_ERROR(rows.bind(3, export_window_text(*window.start_ns)));
  } else {
    TAVRIN_RETURN_IF_ERROR(rows.bind_null(3));
  }
  std::optional<Statement> last_audio;
  std::vector<ExportMeetingRow> out;
  TAVRIN_RETURN_IF_ERROR(database::for_each_row(rows, [&](const Statement&) -> Status {
    ExportMeetingRow row;
    TAVRIN_ASSIGN_OR_RETURN(row.id, rows.get_int64(0));
    TAVRIN_ASSIGN_OR_RETURN(row.app, rows.get_optional_text(1));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::int64_t> started, optional_stored_time(rows, 3));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::int64_t> ended, optional_stored_time(rows, 4));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::int64_t> last_caption, optional_stored_time(rows, 5));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::int64_t> running, rows.get_optional_int64(6));
    row.start_ns = started;
    if (ended) {
      row.end_ns = ended;
    } else if (running.value_or(0) != 0) {
      row.end_ns = window.end_ns;
      row.unknown_end = true;
    } else {
      row.unknown_end = true;
      if (started && last_caption) {
        row.end_ns = std::max(*started, *last_caption);
      } else {
        row.end_ns = started ? started : last_caption;
      }
      if (row.app && started) {
        if (!last_audio) {
          TAVRIN_ASSIGN_OR_RETURN(
              last_audio,
              conn.prepare(
                  "SELECT max(export_utc(a.timestamp))\n        FROM audio_chunks a\n        WHERE a.device_name IN (?1, "
                  "?2) AND julianday(a.timestamp) >= julianday(?3)\n          AND export_utc(a.timestamp) >= ?3\n      "
                  "    AND NOT EXISTS (\n            SELECT 1 FROM meetings other\n            WHERE other.id <> ?4 AND "
                  "other.started_at IS NOT NULL\n              AND (other.app_name = ?5 OR ?5 = 'Browser')\n          "
                  "    AND julianday(other.started_at) <= julianday(a.timestamp)\n              AND "
                  "export_utc(other.started_at) <= export_utc(a.timestamp)\n              AND "
                  "(export_utc(other.started_at) >= ?3 OR other.ended_at IS NULL\n                   OR "
                  "export_utc(other.ended_at) > export_utc(a.timestamp))\n          )"));
        }
        const std::array<std::string, 4> markers = meeting_device_name(*row.app, false);
        last_audio->reset();
        TAVRIN_RETURN_IF_ERROR(last_audio->bind(1, markers[0]));
        TAVRIN_RETURN_IF_ERROR(last_audio->bind(2, markers[1]));
        TAVRIN_RETURN_IF_ERROR(last_audio->bind(3, export_window_text(*started)));
        TAVRIN_RETURN_IF_ERROR(last_audio->bind(4, row.id));
        TAVRIN_RETURN_IF_ERROR(last_audio->bind(5, *row.app));
        TAVRIN_ASSIGN_OR_RETURN(bool found, last_audio->step());
        std::optional<std::int64_t> audio;
        if (found) {
          TAVRIN_ASSIGN_OR_RETURN(audio, optional_stored_time(*last_audio, 0));
        }
        last_audio->reset();
        if (audio) row.end_ns = row.end_ns ? std::max(*row.end_ns, *audio) : *audio;
      }
    }
    bool keep = false;
    if (started) {
      keep = *started < window.end_ns;
      if (keep && window.start_ns) {
        keep = row.end_ns && *row.end_ns >= *window.start_ns;
        if (keep && ended && *ended > *started) keep = *row.end_ns > *window.start_ns;
      }
    } else {
      keep = !window.start_ns && (!row.end_ns || *row.end_ns < window.end_ns);
    }
    if (!keep) return {};  // on to the next meeting
    TAVRIN_ASSIGN_OR_RETURN(row.title, rows.get_optional_text(2));
    out.push_back(std::move(row));
    return {};
  }));
  return out;
}

namespace {

RunningMeetingId read_running_meeting(const RunningMeetingReader& running_meeting) {
  return running_meeting ? running_meeting() : std::nullopt;
}

}  // namespace

Result<ExportSnapshot> export_timeline_snapshot(const fs::path& database, const ExportInterval& window,
                                                const ExportItemSink& sink, const RunningMeetingReader& running_meeting) {
  TAVRIN_ASSIGN_OR_RETURN(ExportConnection opened, open_export_connection(database));
  Connection& conn = opened.conn;
  TAVRIN_RETURN_IF_ERROR(conn.exec("BEGIN DEFERRED"));
  database::RollbackGuard guard(conn);
  SnapshotState state;
  auto body = [&]() -> Status {
    TAVRIN_RETURN_IF_ERROR(export_frames(conn, window, sink, state));
    TAVRIN_ASSIGN_OR_RETURN(std::vector<ExportMeetingRow> meetings,
                            list_export_meetings(conn, window, read_running_meeting(running_meeting)));
    TAVRIN_RETURN_IF_ERROR(export_recordings(conn, window, meetings, sink, state));
    TAVRIN_RETURN_IF_ERROR(export_meetings(meetings, window, sink, state));
    return export_activities(conn, window, sink, state);
  };
  if (Status done = body(); !done) {
    if (!conn.autocommit()) ignore_error(conn.exec("ROLLBACK"), "the error that led here is the one reported");
    return fail(std::move(done).error());
  }
  if (Status committed = conn.exec("COMMIT"); !committed) {
    if (!conn.autocommit()) ignore_error(conn.exec("ROLLBACK"), "the error that led here is the one reported");
    return fail(std::move(committed).error().add_context("finish timeline export snapshot"));
  }
  return ExportSnapshot{.counts = state.counts, .media = std::move(state.media)};
}

std::optional<std::uint64_t> estimate_media_bytes(const MediaSample& sample, const fs::path& canonical_data) {
  if (sample.count == 0) return 0;
  if (sample.paths.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (const std::string& path : sample.paths) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec || !path_is_within(canonical, canonical_data)) return std::nullopt;
    const std::string ext = canonical.extension().string();
    if (ext.size() < 2 || ext.substr(1) != sample.extension) return std::nullopt;
    // Without waiting: a pipe under a media name would otherwise hold the preview until a writer came.
    const int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat opened {};
    struct stat named {};
    const bool same = ::fstat(fd, &opened) == 0 && ::stat(canonical.c_str(), &named) == 0 &&
                      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino && S_ISREG(opened.st_mode);
    ::close(fd);
    if (!same) return std::nullopt;
    auto sum = checked_add(total, static_cast<std::uint64_t>(opened.st_size));
    if (!sum) return std::nullopt;
    total = *sum;
  }
  const unsigned __int128 scaled = static_cast<unsigned __int128>(total) * sample.count;
  if (scaled > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(scaled / sample.paths.size());
}

Result<ExportPreview> compute_export_preview(const fs::path& database, const fs::path& data_folder,
                                             const ExportInterval& window, const RunningMeetingReader& running_meeting) {
  TAVRIN_ASSIGN_OR_RETURN(ExportConnection opened, open_export_connection(database));
  Connection& conn = opened.conn;
  const bool has_start = window.start_ns.has_value();
  auto counts = [&](Connection& c) -> Result<std::pair<ExportCounts, std::pair<MediaSample, MediaSample>>> {
    const std::string predicate = export_window_predicate(has_start, "timestamp", "timestamp", true);
    TAVRIN_ASSIGN_OR_RETURN(auto frames, count_pair(c,
                                                    "SELECT count(*),count(DISTINCT CASE\n        WHEN "
                                                    "nullif(content_hash,'') IS NOT NULL THEN content_hash\n        WHEN "
                                                    "nullif(snapshot_path,'') IS NOT NULL THEN id END) FROM frames WHERE " +
                                                        predicate,
                                                    window));
    TAVRIN_ASSIGN_OR_RETURN(auto audio, count_pair(c,
                                                   "SELECT count(*),\n        count(*) FILTER (WHERE evicted_at IS NULL "
                                                   "AND file_path<>'') FROM audio_chunks WHERE " +
                                                       predicate,
                                                   window));
    TAVRIN_ASSIGN_OR_RETURN(auto activities,
                            count_pair(c,
                                       "SELECT count(*) FROM activity_segments WHERE " +
                                           export_window_predicate(has_start, "start_at", "end_at", false),
                                       window));
    TAVRIN_ASSIGN_OR_RETURN(std::vector<ExportMeetingRow> meetings,
                            list_export_meetings(c, window, read_running_meeting(running_meeting)));
    TAVRIN_ASSIGN_OR_RETURN(MediaSample jpg, sample_media_paths(c, window, "jpg", frames.second));
    TAVRIN_ASSIGN_OR_RETURN(MediaSample wav, sample_media_paths(c, window, "wav", audio.second));
    ExportCounts out{.frames = frames.first,
                     .recordings = audio.first,
                     .meetings = meetings.size(),
                     .activities = activities.first};
    return std::pair{out, std::pair{std::move(jpg), std::move(wav)}};
  };
  TAVRIN_ASSIGN_OR_RETURN(auto read, database::with_deferred_transaction(conn, counts));
  ExportPreview preview{.estimated_bytes = std::nullopt, .counts = read.first};
  std::error_code ec;
  const fs::path canonical = fs::canonical(data_folder, ec);
  if (ec) return preview;
  const std::optional<std::uint64_t> jpg = estimate_media_bytes(read.second.first, canonical);
  const std::optional<std::uint64_t> wav = estimate_media_bytes(read.second.second, canonical);
  if (!jpg || !wav) return preview;
  const std::optional<std::uint64_t> media = checked_add(*jpg, *wav);
  const ExportCounts& c = preview.counts;
  const unsigned __int128 records =
      static_cast<unsigned __int128>(c.frames) + c.recordings + c.meetings + c.activities;
  const unsigned __int128 allowance = records * 256 + 2048;
  if (!media || allowance > std::numeric_limits<std::uint64_t>::max() || *media <= allowance) return preview;
  preview.estimated_bytes = checked_add(*media, static_cast<std::uint64_t>(allowance));
  return preview;
}

}  // namespace tavrin::memory::recall
