// The timeline write operations: each kind of Time machine capture write (a frame with its text and
// elements, an audio chunk with its transcript, a speaker diarization, a UI event) and the rows it adds
// to timeline.sqlite. An operation runs inside the write queue's batch transaction: it never begins,
// commits or rolls back, and the row ids it needs (a parent's id for its children) never leave it.
//
//   TAVRIN_RETURN_IF_ERROR(apply_write_ops(conn, InsertUiEvent{.timestamp = ts, .kind = "meeting_detected"}));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::memory {

// The largest cosine distance at which a diarization segment belongs to an already known speaker.
inline constexpr double SPEAKER_MATCH_MAX_DISTANCE = 0.2;

// One row of `elements`.
struct CapturedElement {
  std::string source;
  std::optional<std::string> role{};
  std::optional<std::string> text{};
  std::optional<std::int64_t> parent_id{};
  std::optional<std::int64_t> depth{};
  std::optional<double> left{};
  std::optional<double> top{};
  std::optional<double> width{};
  std::optional<double> height{};
  std::optional<double> confidence{};
  std::optional<std::int64_t> sort_order{};
  std::optional<std::string> properties{};
  bool on_screen = true;
};

// One `frames` row, its `ocr_text` row when there is OCR text, and one `elements` row per element.
struct InsertFrame {
  std::string timestamp;
  std::optional<std::string> snapshot_path{};
  std::optional<std::string> app_name{};
  std::optional<std::string> window_name{};
  std::optional<std::string> browser_url{};
  std::optional<std::string> document_path{};
  std::optional<std::string> capture_trigger{};
  std::optional<std::string> accessibility_text{};
  std::optional<std::string> accessibility_tree_json{};
  std::optional<std::string> text_source{};
  std::optional<std::string> full_text{};
  std::optional<std::string> content_hash{};
  std::optional<std::int64_t> simhash{};
  std::optional<std::string> device_name{};
  std::optional<std::string> machine_id{};
  std::optional<std::string> ocr_text{};
  std::optional<std::string> ocr_text_json{};
  std::optional<std::string> ocr_engine{};
  std::vector<CapturedElement> elements{};
};

// One `audio_chunks` row and, when there is a transcription, its `audio_transcriptions` row.
struct InsertAudioChunk {
  std::string file_path;
  std::string timestamp;
  std::optional<std::string> device_name{};
  std::optional<std::string> machine_id{};
  std::optional<std::string> transcription{};
  std::optional<std::string> transcription_engine{};
  std::optional<double> start_time{};
  std::optional<double> end_time{};
};

struct DiarizationSegment {
  double start_time = 0;
  double end_time = 0;
  std::optional<double> confidence{};
  // The voice embedding the segment is matched by; stored for a speaker it creates.
  std::vector<float> embedding{};
};

// One `diarization_runs` row, then per segment its speaker (matched or new), its
// `diarization_segments` row and its `speaker_identity_evidence` row.
struct InsertDiarization {
  std::optional<std::int64_t> audio_chunk_id{};
  std::optional<std::string> model{};
  std::vector<DiarizationSegment> segments{};
};

// One `ui_events` row.
struct InsertUiEvent {
  std::string timestamp;
  std::string kind;
  std::optional<std::string> app_name{};
  std::optional<std::string> window_name{};
  std::optional<std::string> text_content{};
  std::optional<std::string> metadata{};
};

using TimelineWriteOp = std::variant<InsertFrame, InsertAudioChunk, InsertDiarization, InsertUiEvent>;

// Writes `op`'s rows on `conn` (the timeline connection, on its own thread). Stops at the first failing
// statement and returns its error unchanged, leaving what it wrote to the caller's transaction.
[[nodiscard]] Status apply_write_ops(database::Connection& conn, const TimelineWriteOp& op);

}  // namespace tavrin::memory
