#include "memory/infra/ops.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "database/app/bound_statement.hpp"
#include "database/connection.hpp"
#include "database/row_reader.hpp"

namespace tavrin::memory {

namespace {

using database::Connection;
using database::Statement;
using database::app::exec_bound;

std::int64_t byte_length(const std::string& text) { return static_cast<std::int64_t>(text.size()); }

// Binds ?1, ?2, ... of a prepared statement in order; the first failure stops it.
template <class... Args>
Status bind_all(Statement& stmt, const Args&... args) {
  int index = 0;
  Status bound;
  ((bound = bound ? stmt.bind(++index, args) : std::move(bound)), ...);
  return bound;
}

Status apply(Connection& conn, const InsertFrame& frame) {
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                    "INSERT INTO frames (timestamp, snapshot_path, app_name, window_name, browser_url, "
                                    "document_path, capture_trigger, accessibility_text, accessibility_tree_json, "
                                    "text_source, full_text, content_hash, simhash, device_name, machine_id) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
                                    frame.timestamp, frame.snapshot_path, frame.app_name, frame.window_name,
                                    frame.browser_url, frame.document_path, frame.capture_trigger,
                                    frame.accessibility_text, frame.accessibility_tree_json, frame.text_source,
                                    frame.full_text, frame.content_hash, frame.simhash, frame.device_name,
                                    frame.machine_id));
  const std::int64_t frame_id = conn.last_insert_rowid();
  if (frame.ocr_text) {
    TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                      "INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine, text_length) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5)",
                                      frame_id, *frame.ocr_text, frame.ocr_text_json, frame.ocr_engine,
                                      byte_length(*frame.ocr_text)));
  }
  if (frame.elements.empty()) return {};
  // Prepared once for the frame: a screen's tree can hold hundreds of elements.
  TAVRIN_ASSIGN_OR_RETURN(Statement insert,
                          conn.prepare("INSERT INTO elements (frame_id, source, role, text, parent_id, depth, "
                                       "left_bound, top_bound, width_bound, height_bound, confidence, sort_order, "
                                       "properties, on_screen) "
                                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
  for (const CapturedElement& e : frame.elements) {
    insert.reset();
    TAVRIN_RETURN_IF_ERROR(bind_all(insert, frame_id, e.source, e.role, e.text, e.parent_id, e.depth, e.left, e.top,
                                    e.width, e.height, e.confidence, e.sort_order, e.properties,
                                    std::int64_t{e.on_screen ? 1 : 0}));
    TAVRIN_RETURN_IF_ERROR(insert.run());
  }
  return {};
}

Status apply(Connection& conn, const InsertAudioChunk& chunk) {
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                    "INSERT INTO audio_chunks (file_path, timestamp, device_name, machine_id) "
                                    "VALUES (?1, ?2, ?3, ?4)",
                                    chunk.file_path, chunk.timestamp, chunk.device_name, chunk.machine_id));
  if (!chunk.transcription) return {};
  const std::int64_t chunk_id = conn.last_insert_rowid();
  const std::optional<std::int64_t> no_offset;
  return exec_bound(conn,
                    "INSERT INTO audio_transcriptions (audio_chunk_id, transcription, offset_index, timestamp, "
                    "transcription_engine, text_length, start_time, end_time) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                    chunk_id, *chunk.transcription, no_offset, chunk.timestamp, chunk.transcription_engine,
                    byte_length(*chunk.transcription), chunk.start_time, chunk.end_time);
}

// The JSON array text the vector table reads; each float in its shortest exact form.
std::string embedding_json(const std::vector<float>& embedding) {
  std::string out = "[";
  char buffer[32];
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    if (i > 0) out += ',';
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, embedding[i]);
    if (ec == std::errc{}) out.append(buffer, end);
  }
  out += ']';
  return out;
}

// The known speaker nearest to `embedding` within SPEAKER_MATCH_MAX_DISTANCE, if any. A distance that is
// not a number comes back as NULL, which SQLite sorts first: last here, or one silent voice on record
// would stand nearest to every later one and no speaker would ever be matched again.
Result<std::optional<std::int64_t>> match_speaker(Connection& conn, const std::string& embedding) {
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT speaker_id, vec_distance_cosine(embedding, ?1) AS d "
                                                       "FROM speaker_embeddings ORDER BY d ASC NULLS LAST LIMIT 1"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, embedding));
  struct Nearest {
    std::int64_t speaker_id = 0;
    std::optional<double> distance;
  };
  TAVRIN_ASSIGN_OR_RETURN(auto nearest, database::first_row<Nearest>(stmt, [](database::RowReader& row) {
                            return Nearest{.speaker_id = row.int64("speaker_id"), .distance = row.optional_real("d")};
                          }));
  // Not a number (NULL): nobody is near, so the voice gets a speaker of its own.
  if (nearest && nearest->distance && *nearest->distance <= SPEAKER_MATCH_MAX_DISTANCE) {
    return std::optional<std::int64_t>{nearest->speaker_id};
  }
  return std::optional<std::int64_t>{};
}

// vec0 refuses INSERT OR REPLACE for a key it already holds: update, and insert only when no row was there.
Status store_speaker_embedding(Connection& conn, std::int64_t speaker_id, const std::string& embedding) {
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn, "UPDATE speaker_embeddings SET embedding = ?2 WHERE speaker_id = ?1",
                                    speaker_id, embedding));
  if (conn.changes() > 0) return {};
  return exec_bound(conn, "INSERT INTO speaker_embeddings (speaker_id, embedding) VALUES (?1, ?2)", speaker_id,
                    embedding);
}

Status apply(Connection& conn, const InsertDiarization& diarization) {
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn, "INSERT INTO diarization_runs (audio_chunk_id, model) VALUES (?1, ?2)",
                                    diarization.audio_chunk_id, diarization.model));
  const std::int64_t run_id = conn.last_insert_rowid();
  for (const DiarizationSegment& segment : diarization.segments) {
    const std::string embedding = embedding_json(segment.embedding);
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::int64_t> speaker_id, match_speaker(conn, embedding));
    if (!speaker_id) {
      TAVRIN_RETURN_IF_ERROR(conn.exec("INSERT INTO speakers (name, metadata, hallucination) VALUES (NULL, NULL, 0)"));
      speaker_id = conn.last_insert_rowid();
      TAVRIN_RETURN_IF_ERROR(store_speaker_embedding(conn, *speaker_id, embedding));
    }
    TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                      "INSERT INTO diarization_segments (run_id, speaker_id, start_time, end_time, "
                                      "confidence) VALUES (?1, ?2, ?3, ?4, ?5)",
                                      run_id, *speaker_id, segment.start_time, segment.end_time, segment.confidence));
    const std::int64_t segment_id = conn.last_insert_rowid();
    TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                      "INSERT INTO speaker_identity_evidence (speaker_id, segment_id, score) "
                                      "VALUES (?1, ?2, ?3)",
                                      *speaker_id, segment_id, segment.confidence));
  }
  return {};
}

Status apply(Connection& conn, const InsertUiEvent& event) {
  return exec_bound(conn,
                    "INSERT INTO ui_events (timestamp, kind, app_name, window_name, text_content, metadata) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    event.timestamp, event.kind, event.app_name, event.window_name, event.text_content, event.metadata);
}

}  // namespace

Status apply_write_ops(Connection& conn, const TimelineWriteOp& op) {
  return std::visit([&conn](const auto& kind) { return apply(conn, kind); }, op);
}

}  // namespace tavrin::memory
