#include "database/recall/migrations.hpp"

#include <sqlite3.h>

#include <array>

namespace tavrin::database::recall {
namespace timeline_migration_list {

// The capture tables, their full-text indexes (external content, kept by three triggers each), the
// speakers' vector table and the meetings. Every statement tolerates a table that already exists.
constexpr std::string_view kRecall = R"sql(
CREATE TABLE IF NOT EXISTS frames (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  video_chunk_id INTEGER,
  offset_index INTEGER,
  timestamp TEXT NOT NULL,
  snapshot_path TEXT,
  app_name TEXT,
  window_name TEXT,
  browser_url TEXT,
  document_path TEXT,
  focused INTEGER NOT NULL DEFAULT 1,
  capture_trigger TEXT,
  accessibility_text TEXT,
  accessibility_tree_json TEXT,
  text_source TEXT,
  full_text TEXT,
  content_hash TEXT,
  simhash INTEGER,
  elements_ref_frame_id INTEGER,
  device_name TEXT,
  machine_id TEXT,
  name TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_frames_timestamp ON frames(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_frames_content_hash ON frames(content_hash);
CREATE INDEX IF NOT EXISTS idx_frames_app_window ON frames(app_name, window_name);

CREATE VIRTUAL TABLE IF NOT EXISTS frames_fts USING fts5(
  full_text, app_name, window_name, browser_url,
  content='frames', content_rowid='id', tokenize='porter unicode61'
);
CREATE TRIGGER IF NOT EXISTS frames_fts_ai AFTER INSERT ON frames BEGIN
  INSERT INTO frames_fts(rowid, full_text, app_name, window_name, browser_url)
  VALUES (new.id, new.full_text, new.app_name, new.window_name, new.browser_url);
END;
CREATE TRIGGER IF NOT EXISTS frames_fts_ad AFTER DELETE ON frames BEGIN
  INSERT INTO frames_fts(frames_fts, rowid, full_text, app_name, window_name, browser_url)
  VALUES ('delete', old.id, old.full_text, old.app_name, old.window_name, old.browser_url);
END;
CREATE TRIGGER IF NOT EXISTS frames_fts_au AFTER UPDATE ON frames BEGIN
  INSERT INTO frames_fts(frames_fts, rowid, full_text, app_name, window_name, browser_url)
  VALUES ('delete', old.id, old.full_text, old.app_name, old.window_name, old.browser_url);
  INSERT INTO frames_fts(rowid, full_text, app_name, window_name, browser_url)
  VALUES (new.id, new.full_text, new.app_name, new.window_name, new.browser_url);
END;

CREATE TABLE IF NOT EXISTS video_chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_name TEXT,
  file_path TEXT NOT NULL,
  fps REAL,
  evicted_at TEXT,
  cloud_blob_id TEXT,
  machine_id TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS ocr_text (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  frame_id INTEGER NOT NULL REFERENCES frames(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  text_json TEXT,
  ocr_engine TEXT,
  text_length INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_ocr_text_frame_id ON ocr_text(frame_id);

CREATE TABLE IF NOT EXISTS elements (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  frame_id INTEGER NOT NULL REFERENCES frames(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  role TEXT,
  text TEXT,
  parent_id INTEGER,
  depth INTEGER,
  left_bound REAL,
  top_bound REAL,
  width_bound REAL,
  height_bound REAL,
  confidence REAL,
  sort_order INTEGER,
  properties TEXT,
  on_screen INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_elements_frame_id ON elements(frame_id);
CREATE INDEX IF NOT EXISTS idx_elements_on_screen ON elements(on_screen);

CREATE VIRTUAL TABLE IF NOT EXISTS elements_fts USING fts5(
  text, role, content='elements', content_rowid='id', tokenize='porter unicode61'
);
CREATE TRIGGER IF NOT EXISTS elements_fts_ai AFTER INSERT ON elements BEGIN
  INSERT INTO elements_fts(rowid, text, role) VALUES (new.id, new.text, new.role);
END;
CREATE TRIGGER IF NOT EXISTS elements_fts_ad AFTER DELETE ON elements BEGIN
  INSERT INTO elements_fts(elements_fts, rowid, text, role) VALUES ('delete', old.id, old.text, old.role);
END;
CREATE TRIGGER IF NOT EXISTS elements_fts_au AFTER UPDATE ON elements BEGIN
  INSERT INTO elements_fts(elements_fts, rowid, text, role) VALUES ('delete', old.id, old.text, old.role);
  INSERT INTO elements_fts(rowid, text, role) VALUES (new.id, new.text, new.role);
END;

CREATE TABLE IF NOT EXISTS audio_chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_path TEXT NOT NULL,
  timestamp TEXT NOT NULL,
  device_name TEXT,
  machine_id TEXT,
  evicted_at TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_audio_chunks_timestamp ON audio_chunks(timestamp DESC);

CREATE TABLE IF NOT EXISTS audio_transcriptions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  audio_chunk_id INTEGER NOT NULL REFERENCES audio_chunks(id) ON DELETE CASCADE,
  transcription TEXT NOT NULL,
  offset_index INTEGER,
  timestamp TEXT,
  transcription_engine TEXT,
  device TEXT,
  is_input_device INTEGER,
  start_time REAL,
  end_time REAL,
  speaker_id INTEGER,
  text_length INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_audio_transcriptions_chunk ON audio_transcriptions(audio_chunk_id);

CREATE VIRTUAL TABLE IF NOT EXISTS audio_transcriptions_fts USING fts5(
  transcription, device, content='audio_transcriptions', content_rowid='id', tokenize='porter unicode61'
);
CREATE TRIGGER IF NOT EXISTS audio_transcriptions_fts_ai AFTER INSERT ON audio_transcriptions BEGIN
  INSERT INTO audio_transcriptions_fts(rowid, transcription, device) VALUES (new.id, new.transcription, new.device);
END;
CREATE TRIGGER IF NOT EXISTS audio_transcriptions_fts_ad AFTER DELETE ON audio_transcriptions BEGIN
  INSERT INTO audio_transcriptions_fts(audio_transcriptions_fts, rowid, transcription, device)
  VALUES ('delete', old.id, old.transcription, old.device);
END;
CREATE TRIGGER IF NOT EXISTS audio_transcriptions_fts_au AFTER UPDATE ON audio_transcriptions BEGIN
  INSERT INTO audio_transcriptions_fts(audio_transcriptions_fts, rowid, transcription, device)
  VALUES ('delete', old.id, old.transcription, old.device);
  INSERT INTO audio_transcriptions_fts(rowid, transcription, device) VALUES (new.id, new.transcription, new.device);
END;

CREATE TABLE IF NOT EXISTS speakers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT,
  metadata TEXT,
  hallucination INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE VIRTUAL TABLE IF NOT EXISTS speaker_embeddings USING vec0(
  speaker_id INTEGER PRIMARY KEY,
  embedding FLOAT[192]
);

CREATE TABLE IF NOT EXISTS diarization_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  audio_chunk_id INTEGER REFERENCES audio_chunks(id) ON DELETE SET NULL,
  model TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS diarization_segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES diarization_runs(id) ON DELETE CASCADE,
  speaker_id INTEGER REFERENCES speakers(id) ON DELETE SET NULL,
  start_time REAL NOT NULL,
  end_time REAL NOT NULL,
  confidence REAL,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS speaker_identity_evidence (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  speaker_id INTEGER NOT NULL REFERENCES speakers(id) ON DELETE CASCADE,
  segment_id INTEGER REFERENCES diarization_segments(id) ON DELETE SET NULL,
  score REAL,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS ui_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  kind TEXT NOT NULL,
  app_name TEXT,
  window_name TEXT,
  text_content TEXT,
  metadata TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE VIRTUAL TABLE IF NOT EXISTS ui_events_fts USING fts5(
  text_content, app_name, window_name, content='ui_events', content_rowid='id', tokenize='porter unicode61'
);
CREATE TRIGGER IF NOT EXISTS ui_events_fts_ai AFTER INSERT ON ui_events BEGIN
  INSERT INTO ui_events_fts(rowid, text_content, app_name, window_name)
  VALUES (new.id, new.text_content, new.app_name, new.window_name);
END;
CREATE TRIGGER IF NOT EXISTS ui_events_fts_ad AFTER DELETE ON ui_events BEGIN
  INSERT INTO ui_events_fts(ui_events_fts, rowid, text_content, app_name, window_name)
  VALUES ('delete', old.id, old.text_content, old.app_name, old.window_name);
END;
CREATE TRIGGER IF NOT EXISTS ui_events_fts_au AFTER UPDATE ON ui_events BEGIN
  INSERT INTO ui_events_fts(ui_events_fts, rowid, text_content, app_name, window_name)
  VALUES ('delete', old.id, old.text_content, old.app_name, old.window_name);
  INSERT INTO ui_events_fts(rowid, text_content, app_name, window_name)
  VALUES (new.id, new.text_content, new.app_name, new.window_name);
END;

CREATE TABLE IF NOT EXISTS tags (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS vision_tags (
  frame_id INTEGER NOT NULL REFERENCES frames(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  PRIMARY KEY (frame_id, tag_id)
);
CREATE TABLE IF NOT EXISTS audio_tags (
  audio_chunk_id INTEGER NOT NULL REFERENCES audio_chunks(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  PRIMARY KEY (audio_chunk_id, tag_id)
);

CREATE TABLE IF NOT EXISTS memories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  content TEXT NOT NULL,
  source TEXT,
  source_context TEXT,
  importance REAL,
  frame_id INTEGER REFERENCES frames(id) ON DELETE SET NULL,
  tags_json TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(
  content, source, source_context, content='memories', content_rowid='id', tokenize='porter unicode61'
);
CREATE TRIGGER IF NOT EXISTS memories_fts_ai AFTER INSERT ON memories BEGIN
  INSERT INTO memories_fts(rowid, content, source, source_context)
  VALUES (new.id, new.content, new.source, new.source_context);
END;
CREATE TRIGGER IF NOT EXISTS memories_fts_ad AFTER DELETE ON memories BEGIN
  INSERT INTO memories_fts(memories_fts, rowid, content, source, source_context)
  VALUES ('delete', old.id, old.content, old.source, old.source_context);
END;
CREATE TRIGGER IF NOT EXISTS memories_fts_au AFTER UPDATE ON memories BEGIN
  INSERT INTO memories_fts(memories_fts, rowid, content, source, source_context)
  VALUES ('delete', old.id, old.content, old.source, old.source_context);
  INSERT INTO memories_fts(rowid, content, source, source_context)
  VALUES (new.id, new.content, new.source, new.source_context);
END;

CREATE TABLE IF NOT EXISTS meetings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT,
  app_name TEXT,
  started_at TEXT,
  ended_at TEXT,
  metadata TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS meeting_transcript_segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id INTEGER REFERENCES meetings(id) ON DELETE CASCADE,
  transcript TEXT NOT NULL,
  start_time REAL,
  end_time REAL,
  speaker_id INTEGER REFERENCES speakers(id) ON DELETE SET NULL,
  is_partial INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Meeting transcripts filter audio by the "meeting::" device marker, then by time.
constexpr std::string_view kRecallIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_audio_chunks_device_name ON audio_chunks(device_name, timestamp);
CREATE INDEX IF NOT EXISTS idx_meeting_transcript_segments_meeting ON meeting_transcript_segments(meeting_id);
)sql";

// The app list reads each app's latest frame from this index instead of sorting every frame.
constexpr std::string_view kRecallAppIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_frames_app_name_timestamp ON frames(app_name, timestamp);
)sql";

// Stored times ("+00:00", nanoseconds) and the interface's ("Z", milliseconds) only compare as
// julian days; the coverage query repeats this exact expression.
constexpr std::string_view kRecallFrameJulianday = R"sql(
CREATE INDEX IF NOT EXISTS idx_frames_julianday ON frames(JULIANDAY(timestamp));
)sql";

// Activity cards and the generator's single progress row. The checks refuse an empty or reversed
// span; the store checks the exact duration, since julian days blur sub-millisecond differences.
constexpr std::string_view kRecallActivities = R"sql(
CREATE TABLE activity_segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  start_at TEXT NOT NULL,
  end_at TEXT NOT NULL,
  title TEXT NOT NULL,
  user_title TEXT,
  summary TEXT NOT NULL,
  apps TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(apps)),
  source_frame_ids TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(source_frame_ids)),
  representative_frame_id INTEGER REFERENCES frames(id) ON DELETE SET NULL,
  updated_at TEXT NOT NULL,
  CHECK (julianday(start_at) IS NOT NULL AND julianday(end_at) IS NOT NULL
         AND julianday(end_at) >= julianday(start_at) AND end_at <> start_at)
);
CREATE INDEX idx_activity_segments_start ON activity_segments(julianday(start_at));
CREATE INDEX idx_activity_segments_end ON activity_segments(julianday(end_at));
CREATE TABLE activity_processing_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  eligible_since TEXT NOT NULL,
  cursor TEXT NOT NULL,
  CHECK (julianday(eligible_since) IS NOT NULL AND julianday(cursor) IS NOT NULL
         AND julianday(cursor) >= julianday(eligible_since))
);
)sql";

// Rows written before this migration do not say which generator made them: only captures past the
// cursor may be revised.
constexpr std::string_view kActivityRevisionFloor = R"sql(
ALTER TABLE activity_processing_state ADD COLUMN revision_since TEXT NOT NULL DEFAULT '';
UPDATE activity_processing_state SET revision_since = cursor;
)sql";

constexpr std::array<Migration, 6> kTimelineMigrations{{
    {"0002_recall.sql", kRecall},
    {"0003_recall_indexes.sql", kRecallIndexes},
    {"0004_recall_app_index.sql", kRecallAppIndex},
    {"0005_recall_frame_julianday.sql", kRecallFrameJulianday},
    {"0006_recall_activities.sql", kRecallActivities},
    {"0007_activity_revision_floor.sql", kActivityRevisionFloor},
}};

}  // namespace timeline_migration_list

const std::span<const Migration> TIMELINE_MIGRATIONS{timeline_migration_list::kTimelineMigrations};

std::string timeline_reindex_migration_name() { return std::string("reindex-sqlite-") + sqlite3_libversion(); }

}  // namespace tavrin::database::recall
