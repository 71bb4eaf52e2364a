#include "database/recall/media_queries.hpp"

#include <algorithm>

#include "database/connection.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::recall {

namespace {

Result<std::vector<AudioChunkRef>> chunks_of(Statement& stmt) {
  return collect_rows<AudioChunkRef>(stmt, [](RowReader& row) {
    return AudioChunkRef{.file_path = row.text("file_path"), .timestamp = row.text("timestamp")};
  });
}

}  // namespace

std::uint32_t app_list_limit(std::optional<std::uint64_t> limit) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limit.value_or(100), 1, 500));
}

Result<std::vector<std::string>> query_recent_apps(Connection& conn, std::uint32_t limit) {
  // Each app's latest capture comes from the (app_name, timestamp) index, not a scan of every frame.
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt,
                          conn.prepare("SELECT app_name FROM frames WHERE app_name IS NOT NULL AND app_name <> '' "
                                       "GROUP BY app_name ORDER BY MAX(timestamp) DESC LIMIT ?1"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, static_cast<std::int64_t>(limit)));
  return collect_rows<std::string>(stmt, [](RowReader& row) { return row.text("app_name"); });
}

Result<std::optional<std::string>> frame_snapshot_path(Connection& conn, std::int64_t frame_id) {
  TAVRIN_ASSIGN_OR_RETURN(
      Statement stmt,
      conn.prepare("SELECT COALESCE(f.snapshot_path, (SELECT s.snapshot_path FROM frames s WHERE s.content_hash = "
                   "f.content_hash AND f.content_hash IS NOT NULL AND s.snapshot_path IS NOT NULL ORDER BY s.timestamp "
                   "DESC LIMIT 1)) AS path FROM frames f WHERE f.id = ?1"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, frame_id));
  TAVRIN_ASSIGN_OR_RETURN(auto row,
                          first_row<std::optional<std::string>>(stmt, [](RowReader& r) { return r.optional_text("path"); }));
  if (!row) return std::optional<std::string>{};
  return std::move(*row);
}

Result<std::vector<AudioChunkRef>> query_nearest_audio_chunks(Connection& conn, const std::string& moment,
                                                             double window_days) {
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt,
                          conn.prepare("SELECT file_path, timestamp FROM audio_chunks WHERE JULIANDAY(timestamp) "
                                       "BETWEEN JULIANDAY(?1) - ?2 AND JULIANDAY(?1) + ?2 ORDER BY "
                                       "(JULIANDAY(timestamp) >= JULIANDAY(?1)) DESC, "
                                       "ABS(JULIANDAY(timestamp) - JULIANDAY(?1)) ASC LIMIT 8"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, moment));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(2, window_days));
  return chunks_of(stmt);
}

Result<std::vector<AudioChunkRef>> query_audio_chunks_in_range(Connection& conn, const std::string& start,
                                                              const std::string& end, double slack_days) {
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt,
                          conn.prepare("SELECT file_path, timestamp FROM audio_chunks WHERE JULIANDAY(timestamp) >= "
                                       "JULIANDAY(?1) AND JULIANDAY(timestamp) <= JULIANDAY(?2) + ?3 "
                                       "ORDER BY timestamp ASC"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, start));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(2, end));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(3, slack_days));
  return chunks_of(stmt);
}

Result<std::optional<std::int64_t>> query_audio_chunk_id_by_path(Connection& conn, const std::string& file_path) {
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt,
                          conn.prepare("SELECT id FROM audio_chunks WHERE file_path = ?1 ORDER BY id DESC LIMIT 1"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, file_path));
  return first_row<std::int64_t>(stmt, [](RowReader& row) { return row.int64("id"); });
}

}  // namespace tavrin::database::recall
