#include "database/recall/frames.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "database/connection.hpp"
#include "database/recall/timeline_db.hpp"
#include "database/record_fields.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::recall {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFrameColumns = "id, timestamp, app_name, window_name, full_text, snapshot_path";

// The shortest decimal that reads back as the same float.
nlohmann::ordered_json score_json(std::optional<float> score) {
  if (!score || !std::isfinite(*score)) return nullptr;
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *score);
  double shortest = *score;
  if (ec == std::errc{}) std::from_chars(buffer, end, shortest);
  return shortest;
}

Result<std::vector<RecallHit>> frames_of(Statement& stmt) {
  return collect_rows<RecallHit>(stmt, read_frame_row);
}

}  // namespace

nlohmann::ordered_json recall_hit_json(const RecallHit& hit) {
  constexpr auto kFields =
      TAVRIN_RECORD_FIELDS(id, timestamp, app_name, window_name, full_text, snapshot_path, source, score);
  nlohmann::ordered_json out = record_json(hit, kFields, RecordKeys::member_name);
  out["score"] = score_json(hit.score);
  return out;
}

nlohmann::ordered_json recall_hits_json(const std::vector<RecallHit>& hits) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const RecallHit& hit : hits) out.push_back(recall_hit_json(hit));
  return out;
}

Result<RecallHit> read_frame_row(const Statement& row) {
  TAVRIN_ASSIGN_OR_RETURN(RecallHit hit, read_record<RecallHit>(row, TAVRIN_RECORD_FIELDS(id, timestamp, app_name,
                                                                                         window_name, full_text,
                                                                                         snapshot_path)));
  // Window titles and screen text come from other programs, not always as UTF-8: one such frame would
  // otherwise fail the whole JSON reply it is part of.
  auto keep_utf8 = [](std::string& text) {
    if (!is_valid_utf8(text)) text = lossy_utf8(text);
  };
  keep_utf8(hit.timestamp);
  for (std::optional<std::string>* text : {&hit.app_name, &hit.window_name, &hit.full_text, &hit.snapshot_path}) {
    if (*text) keep_utf8(**text);
  }
  return hit;
}

std::uint32_t timeline_row_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return 50;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*limit, 1, 500));
}

std::uint32_t timeline_range_row_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return 5000;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*limit, 1, 10000));
}

Result<std::vector<RecallHit>> query_latest_frames(Connection& conn, std::uint32_t limit) {
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT " + std::string(kFrameColumns) +
                                                       " FROM frames ORDER BY timestamp DESC LIMIT ?1"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, static_cast<std::int64_t>(limit)));
  return frames_of(stmt);
}

Result<std::vector<RecallHit>> query_frames_around(Connection& conn, const std::string& around, std::uint32_t per_side) {
  const std::string columns(kFrameColumns);
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt,
                          conn.prepare("SELECT * FROM (SELECT " + columns +
                                       " FROM frames WHERE timestamp <= ?1 ORDER BY timestamp DESC LIMIT ?2)"
                                       " UNION ALL SELECT * FROM (SELECT " + columns +
                                       " FROM frames WHERE timestamp > ?1 ORDER BY timestamp ASC LIMIT ?2)"
                                       " ORDER BY timestamp DESC"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, around));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(2, static_cast<std::int64_t>(per_side)));
  return frames_of(stmt);
}

Result<std::vector<RecallHit>> query_frames_in_range(Connection& conn, const std::string& start, const std::string& end,
                                                     std::uint32_t limit) {
  // The same expression as the julian-day index, so the window seeks.
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt,
                          conn.prepare("SELECT " + std::string(kFrameColumns) +
                                       " FROM frames WHERE JULIANDAY(timestamp) >= JULIANDAY(?1)"
                                       " AND JULIANDAY(timestamp) <= JULIANDAY(?2) ORDER BY timestamp DESC LIMIT ?3"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, start));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(2, end));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(3, static_cast<std::int64_t>(limit)));
  return frames_of(stmt);
}

Result<std::optional<RecallHit>> query_activity_frame(Connection& conn, std::int64_t activity_id) {
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt,
                          conn.prepare("SELECT f.id AS id, f.timestamp AS timestamp, f.app_name AS app_name,"
                                       " f.window_name AS window_name, f.full_text AS full_text,"
                                       " f.snapshot_path AS snapshot_path FROM activity_segments a"
                                       " JOIN frames f ON f.id = a.representative_frame_id WHERE a.id = ?1"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, activity_id));
  return first_row<RecallHit>(stmt, read_frame_row);
}

std::uint32_t coverage_bucket_count(std::uint32_t requested) { return std::clamp<std::uint32_t>(requested, 1, 400); }

Result<std::vector<BucketCount>> query_frame_bucket_counts(Connection& conn, const std::string& start,
                                                           const std::string& end, std::uint32_t buckets) {
  // JULIANDAY(timestamp) exactly as the index has it, so both bounds seek.
  TAVRIN_ASSIGN_OR_RETURN(
      Statement stmt,
      conn.prepare("SELECT CAST(((JULIANDAY(timestamp) - JULIANDAY(?1)) / (JULIANDAY(?2) - JULIANDAY(?1))) * ?3 AS "
                   "INTEGER) AS bucket, COUNT(*) AS n FROM frames WHERE JULIANDAY(timestamp) >= JULIANDAY(?1) AND "
                   "JULIANDAY(timestamp) <= JULIANDAY(?2) GROUP BY bucket"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, start));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(2, end));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(3, static_cast<std::int64_t>(buckets)));
  return collect_rows<BucketCount>(stmt, [](RowReader& row) {
    return BucketCount{.bucket = row.optional_int64("bucket"), .n = row.int64("n")};
  });
}

std::vector<std::uint32_t> frame_coverage(const std::vector<BucketCount>& rows, std::uint32_t buckets) {
  std::vector<std::uint32_t> counts(buckets, 0);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  for (const BucketCount& row : rows) {
    if (!row.bucket || *row.bucket < 0 || row.n < 0 || buckets == 0) continue;
    const std::size_t index = static_cast<std::size_t>(std::min<std::int64_t>(*row.bucket, buckets - 1));
    const std::uint64_t sum = std::uint64_t{counts[index]} + static_cast<std::uint64_t>(row.n);
    counts[index] = static_cast<std::uint32_t>(std::min(sum, kMax));
  }
  return counts;
}

Result<bool> timeline_db_exists(const fs::path& db_dir) {
  for (std::string_view name : {kTimelineDbFile, kLegacyTimelineDbFile}) {
    std::error_code ec;
    const bool present = fs::exists(db_dir / name, ec);
    if (ec) return fail(ec.message());
    if (present) return true;
  }
  return false;
}

Result<bool> timeline_has_data(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(
      std::int64_t any,
      conn.query_int64("SELECT EXISTS( SELECT 1 FROM frames UNION ALL SELECT 1 FROM ocr_text UNION ALL SELECT 1 FROM "
                       "elements UNION ALL SELECT 1 FROM audio_chunks UNION ALL SELECT 1 FROM audio_transcriptions "
                       "UNION ALL SELECT 1 FROM video_chunks UNION ALL SELECT 1 FROM ui_events UNION ALL SELECT 1 FROM "
                       "memories UNION ALL SELECT 1 FROM meetings UNION ALL SELECT 1 FROM meeting_transcript_segments "
                       "UNION ALL SELECT 1 FROM speakers UNION ALL SELECT 1 FROM speaker_embeddings UNION ALL SELECT 1 "
                       "FROM diarization_runs UNION ALL SELECT 1 FROM diarization_segments UNION ALL SELECT 1 FROM "
                       "speaker_identity_evidence UNION ALL SELECT 1 FROM tags UNION ALL SELECT 1 FROM vision_tags "
                       "UNION ALL SELECT 1 FROM audio_tags UNION ALL SELECT 1 FROM activity_segments )"));
  return any != 0;
}

}  // namespace tavrin::database::recall
