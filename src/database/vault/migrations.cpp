// SQL of the memory index migrations. A shipped migration's text never changes: its name is recorded
// once applied, and a database that recorded it never runs it again.
#include "database/vault/migrations.hpp"

#include <array>

namespace tavrin::database::vault {
namespace memory_migration_sql {

// The vault index. `chunk_vecs` needs the vec0 module registered before this runs.
constexpr std::string_view k0001Schema = R"sql(
CREATE TABLE pages (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  slug          TEXT NOT NULL UNIQUE,
  title         TEXT NOT NULL,
  kind          TEXT NOT NULL DEFAULT 'note',
  frontmatter   TEXT NOT NULL DEFAULT '{}',
  compiled_body TEXT NOT NULL DEFAULT '',
  timeline_body TEXT NOT NULL DEFAULT '',
  file_mtime    TEXT,
  created_at    TEXT NOT NULL DEFAULT (CURRENT_TIMESTAMP),
  updated_at    TEXT NOT NULL DEFAULT (CURRENT_TIMESTAMP)
);
CREATE INDEX pages_kind_idx ON pages (kind);
CREATE INDEX pages_updated_at_idx ON pages (updated_at DESC);

CREATE TABLE content_chunks (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  page_id     INTEGER NOT NULL REFERENCES pages (id) ON DELETE CASCADE,
  chunk_index INTEGER NOT NULL,
  body        TEXT NOT NULL,
  embed_model TEXT,
  embed_at    TEXT,
  created_at  TEXT NOT NULL DEFAULT (CURRENT_TIMESTAMP),
  UNIQUE (page_id, chunk_index)
);
CREATE INDEX chunks_page_idx ON content_chunks (page_id);

-- External content: the text lives once, in content_chunks; the triggers keep the index in step.
CREATE VIRTUAL TABLE chunks_fts USING fts5(
  body, content='content_chunks', content_rowid='id', tokenize='porter unicode61'
);
CREATE TRIGGER chunks_fts_ai AFTER INSERT ON content_chunks BEGIN
  INSERT INTO chunks_fts (rowid, body) VALUES (new.id, new.body);
END;
CREATE TRIGGER chunks_fts_ad AFTER DELETE ON content_chunks BEGIN
  INSERT INTO chunks_fts (chunks_fts, rowid, body) VALUES ('delete', old.id, old.body);
END;
CREATE TRIGGER chunks_fts_au AFTER UPDATE ON content_chunks BEGIN
  INSERT INTO chunks_fts (chunks_fts, rowid, body) VALUES ('delete', old.id, old.body);
  INSERT INTO chunks_fts (rowid, body) VALUES (new.id, new.body);
END;

CREATE TABLE links (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  src_page    INTEGER NOT NULL REFERENCES pages (id) ON DELETE CASCADE,
  dst_page    INTEGER REFERENCES pages (id) ON DELETE SET NULL,
  dst_slug    TEXT NOT NULL,
  anchor      TEXT,
  alias       TEXT,
  link_type   TEXT NOT NULL DEFAULT 'mentions',
  link_source TEXT NOT NULL DEFAULT 'body',
  created_at  TEXT NOT NULL DEFAULT (CURRENT_TIMESTAMP)
);
-- A missing anchor counts as the empty one, so the same edge cannot be stored twice.
CREATE UNIQUE INDEX links_src_dst_anchor_uniq ON links (src_page, dst_slug, link_type, COALESCE(anchor, ''));
CREATE INDEX links_src_idx ON links (src_page);
CREATE INDEX links_dst_page_idx ON links (dst_page);
CREATE INDEX links_dst_slug_idx ON links (dst_slug);
CREATE INDEX links_dst_type_idx ON links (dst_page, link_type);

CREATE TABLE tags (
  page_id INTEGER NOT NULL REFERENCES pages (id) ON DELETE CASCADE,
  tag     TEXT NOT NULL,
  PRIMARY KEY (page_id, tag)
);
CREATE INDEX tags_tag_idx ON tags (tag);

CREATE TABLE timeline_entries (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  page_id     INTEGER REFERENCES pages (id) ON DELETE CASCADE,
  occurred_at TEXT NOT NULL,
  kind        TEXT NOT NULL,
  title       TEXT NOT NULL,
  body        TEXT,
  metadata    TEXT NOT NULL DEFAULT '{}',
  created_at  TEXT NOT NULL DEFAULT (CURRENT_TIMESTAMP)
);
CREATE UNIQUE INDEX timeline_dedup_uniq ON timeline_entries (page_id, occurred_at, title);
CREATE INDEX timeline_occurred_idx ON timeline_entries (occurred_at DESC);
CREATE INDEX timeline_page_idx ON timeline_entries (page_id);
CREATE INDEX timeline_kind_idx ON timeline_entries (kind);

CREATE TABLE digest_cursor (
  id         INTEGER PRIMARY KEY CHECK (id = 1),
  last_ts    TEXT NOT NULL DEFAULT '1970-01-01T00:00:00Z',
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO digest_cursor (id, last_ts) VALUES (1, '1970-01-01T00:00:00Z');

CREATE VIRTUAL TABLE chunk_vecs USING vec0(
  chunk_id INTEGER PRIMARY KEY,
  embedding FLOAT[768]
);
)sql";

constexpr std::string_view k0002Radar = R"sql(
CREATE TABLE radar_accounts (
  account          TEXT NOT NULL,
  service          TEXT NOT NULL,
  calendar_id      TEXT,
  gmail_history_id TEXT,
  baseline_at      INTEGER,
  backfill_done    INTEGER NOT NULL DEFAULT 0,
  last_sync_at     INTEGER,
  last_ok          INTEGER,
  last_error       TEXT,
  PRIMARY KEY (account, service)
);

CREATE TABLE radar_messages (
  id              TEXT PRIMARY KEY,
  thread_id       TEXT NOT NULL,
  account         TEXT NOT NULL,
  from_name       TEXT,
  from_email      TEXT,
  to_json         TEXT NOT NULL DEFAULT '[]',
  cc_json         TEXT NOT NULL DEFAULT '[]',
  subject         TEXT NOT NULL DEFAULT '',
  snippet         TEXT NOT NULL DEFAULT '',
  body_text       TEXT,
  internal_date   INTEGER NOT NULL,
  label_ids_json  TEXT NOT NULL DEFAULT '[]',
  is_unread       INTEGER NOT NULL DEFAULT 0,
  is_from_me      INTEGER NOT NULL DEFAULT 0,
  is_list_mail    INTEGER NOT NULL DEFAULT 0,
  calendar_method TEXT,
  content_hash    TEXT NOT NULL,
  first_seen_at   INTEGER NOT NULL,
  last_seen_at    INTEGER NOT NULL
);
CREATE INDEX radar_messages_internal_date_idx ON radar_messages (internal_date DESC);
CREATE INDEX radar_messages_thread_idx ON radar_messages (thread_id);

CREATE TABLE radar_events (
  id                TEXT PRIMARY KEY,
  calendar_id       TEXT NOT NULL,
  account           TEXT NOT NULL,
  summary           TEXT NOT NULL DEFAULT '',
  description       TEXT,
  start_ms          INTEGER NOT NULL,
  end_ms            INTEGER NOT NULL,
  all_day           INTEGER NOT NULL DEFAULT 0,
  organizer_json    TEXT,
  attendees_json    TEXT NOT NULL DEFAULT '[]',
  my_response       TEXT,
  location          TEXT,
  hangout_link      TEXT,
  html_link         TEXT,
  status            TEXT NOT NULL DEFAULT 'confirmed',
  google_updated_at INTEGER,
  content_hash      TEXT NOT NULL,
  first_seen_at     INTEGER NOT NULL,
  last_seen_at      INTEGER NOT NULL
);
CREATE INDEX radar_events_start_idx ON radar_events (start_ms);

CREATE TABLE radar_sync_runs (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  started_at  INTEGER NOT NULL,
  finished_at INTEGER,
  trigger     TEXT NOT NULL,
  ok          INTEGER,
  error       TEXT,
  report_json TEXT
);

CREATE TABLE radar_changes (
  id                  INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id              INTEGER NOT NULL,
  observed_at         INTEGER NOT NULL,
  kind                TEXT NOT NULL,
  change              TEXT NOT NULL,
  entity_id           TEXT NOT NULL,
  thread_id           TEXT,
  title               TEXT NOT NULL DEFAULT '',
  summary             TEXT NOT NULL DEFAULT '',
  changed_fields_json TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX radar_changes_observed_idx ON radar_changes (observed_at DESC);
CREATE INDEX radar_changes_run_idx ON radar_changes (run_id);

-- Keyed by the message row's implicit rowid, not its text id.
CREATE VIRTUAL TABLE radar_messages_fts USING fts5(
  subject, snippet, body_text, from_name, from_email,
  content='radar_messages', content_rowid='rowid', tokenize='porter unicode61'
);
CREATE TRIGGER radar_messages_fts_ai AFTER INSERT ON radar_messages BEGIN
  INSERT INTO radar_messages_fts (rowid, subject, snippet, body_text, from_name, from_email)
  VALUES (new.rowid, new.subject, new.snippet, new.body_text, new.from_name, new.from_email);
END;
CREATE TRIGGER radar_messages_fts_ad AFTER DELETE ON radar_messages BEGIN
  INSERT INTO radar_messages_fts (radar_messages_fts, rowid, subject, snippet, body_text, from_name, from_email)
  VALUES ('delete', old.rowid, old.subject, old.snippet, old.body_text, old.from_name, old.from_email);
END;
CREATE TRIGGER radar_messages_fts_au AFTER UPDATE ON radar_messages BEGIN
  INSERT INTO radar_messages_fts (radar_messages_fts, rowid, subject, snippet, body_text, from_name, from_email)
  VALUES ('delete', old.rowid, old.subject, old.snippet, old.body_text, old.from_name, old.from_email);
  INSERT INTO radar_messages_fts (rowid, subject, snippet, body_text, from_name, from_email)
  VALUES (new.rowid, new.subject, new.snippet, new.body_text, new.from_name, new.from_email);
END;

CREATE VIRTUAL TABLE radar_events_fts USING fts5(
  summary, description, location,
  content='radar_events', content_rowid='rowid', tokenize='porter unicode61'
);
CREATE TRIGGER radar_events_fts_ai AFTER INSERT ON radar_events BEGIN
  INSERT INTO radar_events_fts (rowid, summary, description, location)
  VALUES (new.rowid, new.summary, new.description, new.location);
END;
CREATE TRIGGER radar_events_fts_ad AFTER DELETE ON radar_events BEGIN
  INSERT INTO radar_events_fts (radar_events_fts, rowid, summary, description, location)
  VALUES ('delete', old.rowid, old.summary, old.description, old.location);
END;
CREATE TRIGGER radar_events_fts_au AFTER UPDATE ON radar_events BEGIN
  INSERT INTO radar_events_fts (radar_events_fts, rowid, summary, description, location)
  VALUES ('delete', old.rowid, old.summary, old.description, old.location);
  INSERT INTO radar_events_fts (rowid, summary, description, location)
  VALUES (new.rowid, new.summary, new.description, new.location);
END;

CREATE TABLE radar_todos (
  id             TEXT PRIMARY KEY,
  title          TEXT NOT NULL,
  kind           TEXT NOT NULL,
  status         TEXT NOT NULL,
  due_at         INTEGER,
  due_all_day    INTEGER NOT NULL DEFAULT 1,
  due_inferred   INTEGER NOT NULL DEFAULT 0,
  person_name    TEXT,
  person_email   TEXT,
  amount         TEXT,
  confidence     REAL,
  score          REAL,
  hint           TEXT,
  source_kind    TEXT,
  source_id      TEXT,
  thread_id      TEXT,
  source_snippet TEXT,
  dedup_key      TEXT,
  dismiss_reason TEXT,
  snoozed_until  INTEGER,
  created_at     INTEGER NOT NULL,
  updated_at     INTEGER NOT NULL,
  decided_at     INTEGER
);
CREATE INDEX radar_todos_status_due_idx ON radar_todos (status, due_at);
CREATE INDEX radar_todos_dedup_idx ON radar_todos (dedup_key);
CREATE INDEX radar_todos_thread_idx ON radar_todos (thread_id);

CREATE TABLE radar_todo_sources (
  source_kind    TEXT NOT NULL,
  source_id      TEXT NOT NULL,
  content_hash   TEXT NOT NULL,
  extracted_at   INTEGER NOT NULL,
  model          TEXT,
  skipped_reason TEXT,
  raw_json       TEXT,
  error          TEXT,
  PRIMARY KEY (source_kind, source_id)
);

CREATE TABLE radar_todo_feedback (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  todo_id TEXT NOT NULL,
  action  TEXT NOT NULL,
  reason  TEXT,
  detail  TEXT,
  at      INTEGER NOT NULL
);

CREATE TABLE radar_todo_mutes (
  sender_email TEXT PRIMARY KEY,
  created_at   INTEGER NOT NULL
);

CREATE TABLE radar_meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Snapshots on the review rows, so learning survives the pruning of the to-do they describe.
constexpr std::string_view k0003RadarReviewFixes = R"sql(
ALTER TABLE radar_todo_feedback ADD COLUMN title TEXT;
ALTER TABLE radar_todo_feedback ADD COLUMN kind TEXT;
ALTER TABLE radar_todo_feedback ADD COLUMN person_name TEXT;
ALTER TABLE radar_todo_feedback ADD COLUMN person_email TEXT;
ALTER TABLE radar_todo_feedback ADD COLUMN source_kind TEXT;
ALTER TABLE radar_todo_feedback ADD COLUMN sender_email TEXT;

UPDATE radar_todo_feedback SET
  title = (SELECT t.title FROM radar_todos t WHERE t.id = radar_todo_feedback.todo_id),
  kind = (SELECT t.kind FROM radar_todos t WHERE t.id = radar_todo_feedback.todo_id),
  person_name = (SELECT t.person_name FROM radar_todos t WHERE t.id = radar_todo_feedback.todo_id),
  person_email = (SELECT t.person_email FROM radar_todos t WHERE t.id = radar_todo_feedback.todo_id),
  source_kind = (SELECT t.source_kind FROM radar_todos t WHERE t.id = radar_todo_feedback.todo_id),
  sender_email = COALESCE(
    (SELECT m.from_email FROM radar_todos t JOIN radar_messages m ON m.id = t.source_id
      WHERE t.id = radar_todo_feedback.todo_id AND t.source_kind = 'message'
        AND m.is_from_me = 0 AND m.from_email IS NOT NULL AND m.from_email <> ''),
    (SELECT m.from_email FROM radar_todos t JOIN radar_messages m ON m.thread_id = t.thread_id
      WHERE t.id = radar_todo_feedback.todo_id
        AND m.is_from_me = 0 AND m.from_email IS NOT NULL AND m.from_email <> ''
      ORDER BY m.internal_date DESC LIMIT 1));

CREATE INDEX radar_messages_account_idx ON radar_messages (account);
CREATE INDEX radar_todos_source_idx ON radar_todos (source_kind, source_id);
)sql";

// Two invoices of one biller for one amount stay apart: the key carries the due date.
constexpr std::string_view k0004RadarTodosReviewFixes = R"sql(
UPDATE radar_todos SET dedup_key =
  'bill|' || lower(trim(person_email)) || '#' ||
  COALESCE(strftime('%Y-%m-%d', due_at / 1000, 'unixepoch', 'localtime'), '') || '|' ||
  lower(trim(person_email)) || '|' || lower(trim(COALESCE(amount, '')))
WHERE kind = 'bill' AND person_email IS NOT NULL AND trim(person_email) <> '' AND dedup_key IS NOT NULL;
)sql";

// A disabled extraction had cached zero pending sources while mail was waiting.
constexpr std::string_view k0005RadarAlwaysExtract = R"sql(
DELETE FROM radar_meta WHERE key = 'todos.pending_sources'
  AND EXISTS (SELECT 1 FROM radar_meta WHERE key = 'todos.enabled' AND value = 'false');
DELETE FROM radar_meta WHERE key = 'todos.enabled';
)sql";

constexpr std::string_view k0006RadarGlobalAiModel = R"sql(
DELETE FROM radar_meta WHERE key = 'todos.model';
)sql";

// Every change that learning depends on bumps todos.learning_revision, so per-pass caches notice it.
constexpr std::string_view k0007RadarLearningRevision = R"sql(
INSERT OR IGNORE INTO radar_meta (key, value) VALUES ('todos.learning_revision', '0');

CREATE INDEX radar_todo_feedback_learning_at_idx ON radar_todo_feedback (at DESC, id DESC)
  WHERE action IN ('accept', 'edit_accept', 'dismiss');
CREATE INDEX radar_todo_feedback_learning_todo_idx ON radar_todo_feedback (todo_id)
  WHERE action IN ('accept', 'edit_accept', 'dismiss');

CREATE TRIGGER radar_learning_feedback_ai AFTER INSERT ON radar_todo_feedback
WHEN NEW.action IN ('accept', 'edit_accept', 'dismiss', 'unmute')
BEGIN
  UPDATE radar_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'todos.learning_revision';
END;
CREATE TRIGGER radar_learning_feedback_au AFTER UPDATE ON radar_todo_feedback
WHEN OLD.action IN ('accept', 'edit_accept', 'dismiss', 'unmute')
  OR NEW.action IN ('accept', 'edit_accept', 'dismiss', 'unmute')
BEGIN
  UPDATE radar_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'todos.learning_revision';
END;
CREATE TRIGGER radar_learning_feedback_ad AFTER DELETE ON radar_todo_feedback
WHEN OLD.action IN ('accept', 'edit_accept', 'dismiss', 'unmute')
BEGIN
  UPDATE radar_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'todos.learning_revision';
END;

CREATE TRIGGER radar_learning_mutes_ai AFTER INSERT ON radar_todo_mutes BEGIN
  UPDATE radar_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'todos.learning_revision';
END;
CREATE TRIGGER radar_learning_mutes_au AFTER UPDATE ON radar_todo_mutes BEGIN
  UPDATE radar_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'todos.learning_revision';
END;
CREATE TRIGGER radar_learning_mutes_ad AFTER DELETE ON radar_todo_mutes BEGIN
  UPDATE radar_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'todos.learning_revision';
END;

-- Feedback rows carry snapshots: only a snapshot field that is still missing depends on the to-do.
CREATE TRIGGER radar_learning_todos_au
AFTER UPDATE OF title, kind, person_name, person_email, source_kind, source_id, thread_id ON radar_todos
WHEN EXISTS (
  SELECT 1 FROM radar_todo_feedback f
  WHERE f.todo_id = NEW.id AND f.action IN ('accept', 'edit_accept', 'dismiss')
    AND ((OLD.title IS NOT NEW.title AND f.title IS NULL)
      OR (OLD.kind IS NOT NEW.kind AND f.kind IS NULL)
      OR (OLD.person_name IS NOT NEW.person_name AND f.person_name IS NULL)
      OR (OLD.person_email IS NOT NEW.person_email AND f.person_email IS NULL)
      OR (OLD.source_kind IS NOT NEW.source_kind AND f.source_kind IS NULL)
      OR (f.sender_email IS NULL AND COALESCE(f.source_kind, NEW.source_kind) = 'message'
          AND (OLD.thread_id IS NOT NEW.thread_id
               OR (NEW.thread_id IS NULL AND OLD.source_id IS NOT NEW.source_id)))))
BEGIN
  UPDATE radar_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'todos.learning_revision';
END;
CREATE TRIGGER radar_learning_todos_ad AFTER DELETE ON radar_todos
WHEN EXISTS (
  SELECT 1 FROM radar_todo_feedback f
  WHERE f.todo_id = OLD.id AND f.action IN ('accept', 'edit_accept', 'dismiss')
    AND (f.title IS NULL OR f.kind IS NULL OR f.person_name IS NULL OR f.person_email IS NULL
         OR f.source_kind IS NULL OR f.sender_email IS NULL))
BEGIN
  UPDATE radar_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'todos.learning_revision';
END;

-- A missing sender snapshot resolves to the thread's newest message not sent by the user, so only
-- the columns that choose that message matter.
CREATE TRIGGER radar_learning_messages_ai AFTER INSERT ON radar_messages
WHEN EXISTS (
  SELECT 1 FROM radar_todos t JOIN radar_todo_feedback f ON f.todo_id = t.id
  WHERE f.action IN ('accept', 'edit_accept', 'dismiss') AND f.sender_email IS NULL
    AND COALESCE(f.source_kind, t.source_kind) = 'message'
    AND (t.thread_id = NEW.thread_id OR (t.thread_id IS NULL AND t.source_id = NEW.id)))
BEGIN
  UPDATE radar_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'todos.learning_revision';
END;
CREATE TRIGGER radar_learning_messages_au
AFTER UPDATE OF id, thread_id, from_email, is_from_me, internal_date ON radar_messages
WHEN (OLD.id IS NOT NEW.id OR OLD.thread_id IS NOT NEW.thread_id OR OLD.from_email IS NOT NEW.from_email
      OR OLD.is_from_me IS NOT NEW.is_from_me OR OLD.internal_date IS NOT NEW.internal_date)
  AND EXISTS (
  SELECT 1 FROM radar_todos t JOIN radar_todo_feedback f ON f.todo_id = t.id
  WHERE f.action IN ('accept', 'edit_accept', 'dismiss') AND f.sender_email IS NULL
    AND COALESCE(f.source_kind, t.source_kind) = 'message'
    AND (t.thread_id IN (OLD.thread_id, NEW.thread_id)
         OR (t.thread_id IS NULL AND t.source_id IN (OLD.id, NEW.id))))
BEGIN
  UPDATE radar_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'todos.learning_revision';
END;
CREATE TRIGGER radar_learning_messages_ad AFTER DELETE ON radar_messages
WHEN EXISTS (
  SELECT 1 FROM radar_todos t JOIN radar_todo_feedback f ON f.todo_id = t.id
  WHERE f.action IN ('accept', 'edit_accept', 'dismiss') AND f.sender_email IS NULL
    AND COALESCE(f.source_kind, t.source_kind) = 'message'
    AND (t.thread_id = OLD.thread_id OR (t.thread_id IS NULL AND t.source_id = OLD.id)))
BEGIN
  UPDATE radar_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'todos.learning_revision';
END;
)sql";

// The new prompt changes which sources are pending, so the cached count goes.
constexpr std::string_view k0008RadarPromptVersion = R"sql(
ALTER TABLE radar_todo_sources ADD COLUMN prompt_version INTEGER;
DELETE FROM radar_meta WHERE key = 'todos.pending_sources';
)sql";

constexpr std::string_view k0009RadarSenderPreferences = R"sql(
ALTER TABLE radar_todo_mutes ADD COLUMN mode TEXT NOT NULL DEFAULT 'mute' CHECK (mode IN ('mute', 'normal'));
)sql";

// Legacy mutes find the review that made them: a never-from-sender dismissal at the very same moment.
constexpr std::string_view k0010RadarReviewHistory = R"sql(
ALTER TABLE radar_todo_feedback ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE radar_todo_feedback ADD COLUMN corrected_at INTEGER;
ALTER TABLE radar_todo_feedback ADD COLUMN learning_id INTEGER;
ALTER TABLE radar_todo_mutes ADD COLUMN source_feedback_id INTEGER;

UPDATE radar_todo_mutes SET source_feedback_id = (
  SELECT max(f.id) FROM radar_todo_feedback f
  WHERE f.action = 'dismiss' AND f.reason = 'never_from_sender'
    AND lower(trim(COALESCE(f.person_email, f.sender_email))) = radar_todo_mutes.sender_email
    AND f.at = radar_todo_mutes.created_at)
WHERE mode = 'mute';
)sql";

constexpr std::string_view k0011RadarSenderPreferenceRestore = R"sql(
ALTER TABLE radar_todo_mutes ADD COLUMN previous_mode TEXT CHECK (previous_mode IN ('mute', 'normal'));
)sql";

constexpr std::array<Migration, 11> kMemoryMigrations{{
    {"0001_schema.sql", k0001Schema},
    {"0002_radar.sql", k0002Radar},
    {"0003_radar_review_fixes.sql", k0003RadarReviewFixes},
    {"0004_radar_todos_review_fixes.sql", k0004RadarTodosReviewFixes},
    {"0005_radar_always_extract.sql", k0005RadarAlwaysExtract},
    {"0006_radar_global_ai_model.sql", k0006RadarGlobalAiModel},
    {"0007_radar_learning_revision.sql", k0007RadarLearningRevision},
    {"0008_radar_prompt_version.sql", k0008RadarPromptVersion},
    {"0009_radar_sender_preferences.sql", k0009RadarSenderPreferences},
    {"0010_radar_review_history.sql", k0010RadarReviewHistory},
    {"0011_radar_sender_preference_restore.sql", k0011RadarSenderPreferenceRestore},
}};

}  // namespace memory_migration_sql

const std::span<const Migration> MEMORY_MIGRATIONS{memory_migration_sql::kMemoryMigrations};

}  // namespace tavrin::database::vault
