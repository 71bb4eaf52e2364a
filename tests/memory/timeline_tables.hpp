// The timeline tables that the capture writes fill, as the timeline database declares them: the columns
// written, their NOT NULL and default rules, the child rows' foreign keys and the speakers' vector table.
// Enough for the write operations and the write queue to be checked on a real connection.
#pragma once

namespace tavrin::memory::testing {

inline constexpr const char* kTimelineTables = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE frames (
  id INTEGER PRIMARY KEY AUTOINCREMENT, video_chunk_id INTEGER, offset_index INTEGER, timestamp TEXT NOT NULL,
  snapshot_path TEXT, app_name TEXT, window_name TEXT, browser_url TEXT, document_path TEXT,
  focused INTEGER NOT NULL DEFAULT 1, capture_trigger TEXT, accessibility_text TEXT, accessibility_tree_json TEXT,
  text_source TEXT, full_text TEXT, content_hash TEXT, simhash INTEGER, elements_ref_frame_id INTEGER,
  device_name TEXT, machine_id TEXT, name TEXT, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE ocr_text (
  id INTEGER PRIMARY KEY AUTOINCREMENT, frame_id INTEGER NOT NULL REFERENCES frames(id) ON DELETE CASCADE,
  text TEXT NOT NULL, text_json TEXT, ocr_engine TEXT, text_length INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE elements (
  id INTEGER PRIMARY KEY AUTOINCREMENT, frame_id INTEGER NOT NULL REFERENCES frames(id) ON DELETE CASCADE,
  source TEXT NOT NULL, role TEXT, text TEXT, parent_id INTEGER, depth INTEGER, left_bound REAL, top_bound REAL,
  width_bound REAL, height_bound REAL, confidence REAL, sort_order INTEGER, properties TEXT,
  on_screen INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE audio_chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT, file_path TEXT NOT NULL, timestamp TEXT NOT NULL, device_name TEXT,
  machine_id TEXT, evicted_at TEXT, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE audio_transcriptions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  audio_chunk_id INTEGER NOT NULL REFERENCES audio_chunks(id) ON DELETE CASCADE, transcription TEXT NOT NULL,
  offset_index INTEGER, timestamp TEXT, transcription_engine TEXT, device TEXT, is_input_device INTEGER,
  start_time REAL, end_time REAL, speaker_id INTEGER, text_length INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE speakers (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, metadata TEXT, hallucination INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE VIRTUAL TABLE speaker_embeddings USING vec0(speaker_id INTEGER PRIMARY KEY, embedding FLOAT[192]);
CREATE TABLE diarization_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT, audio_chunk_id INTEGER REFERENCES audio_chunks(id) ON DELETE SET NULL,
  model TEXT, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE diarization_segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT, run_id INTEGER NOT NULL REFERENCES diarization_runs(id) ON DELETE CASCADE,
  speaker_id INTEGER REFERENCES speakers(id) ON DELETE SET NULL, start_time REAL NOT NULL, end_time REAL NOT NULL,
  confidence REAL, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE speaker_identity_evidence (
  id INTEGER PRIMARY KEY AUTOINCREMENT, speaker_id INTEGER NOT NULL REFERENCES speakers(id) ON DELETE CASCADE,
  segment_id INTEGER REFERENCES diarization_segments(id) ON DELETE SET NULL, score REAL,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE ui_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, kind TEXT NOT NULL, app_name TEXT,
  window_name TEXT, text_content TEXT, metadata TEXT, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
)sql";

// The tables the timeline searches and the meetings read beside those: the full-text indexes (filled by
// the tests themselves, rowid for rowid), memories, video chunks and meetings.
inline constexpr const char* kTimelineSearchTables = R"sql(
CREATE VIRTUAL TABLE frames_fts USING fts5(full_text, app_name, window_name, browser_url, tokenize='porter unicode61');
CREATE VIRTUAL TABLE audio_transcriptions_fts USING fts5(transcription, device, tokenize='porter unicode61');
CREATE TABLE memories (
  id INTEGER PRIMARY KEY AUTOINCREMENT, content TEXT NOT NULL, source TEXT, source_context TEXT, importance REAL,
  frame_id INTEGER REFERENCES frames(id) ON DELETE SET NULL, tags_json TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE VIRTUAL TABLE memories_fts USING fts5(content, source, source_context, tokenize='porter unicode61');
CREATE TABLE video_chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT, device_name TEXT, file_path TEXT NOT NULL, fps REAL, evicted_at TEXT,
  cloud_blob_id TEXT, machine_id TEXT, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE meetings (
  id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT, app_name TEXT, started_at TEXT, ended_at TEXT, metadata TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
)sql";

}  // namespace tavrin::memory::testing
