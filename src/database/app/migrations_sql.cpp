// SQL of the app database migrations. A shipped migration's text never changes: its name is recorded
// once applied, and a database that recorded it never runs it again.
#include <array>

#include "database/app/migrations.hpp"

namespace tavrin::database::app {
namespace app_migration_sql {

constexpr std::string_view k0001Chat = R"sql(
CREATE TABLE IF NOT EXISTS threads (
  id              TEXT PRIMARY KEY,
  agent_id        TEXT,
  title           TEXT NOT NULL DEFAULT '',
  model_json      TEXT,
  created_at      INTEGER NOT NULL,
  last_message_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS thread_messages (
  thread_id     TEXT PRIMARY KEY,
  messages_json TEXT NOT NULL
);

-- Content lives in the thread's git repository at commit_sha:rel_path; rows only point at it.
CREATE TABLE IF NOT EXISTS artifact_versions (
  id                INTEGER PRIMARY KEY AUTOINCREMENT,
  thread_id         TEXT NOT NULL,
  artifact_id       TEXT NOT NULL,
  source            TEXT NOT NULL,
  kind              TEXT NOT NULL,
  title             TEXT NOT NULL,
  language          TEXT,
  rel_path          TEXT NOT NULL,
  commit_sha        TEXT NOT NULL,
  created_at        INTEGER NOT NULL,
  source_message_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_artifact_versions_thread
  ON artifact_versions (thread_id, artifact_id, id);
-- A producing message registers at most one model version.
CREATE UNIQUE INDEX IF NOT EXISTS idx_artifact_versions_model_dedup
  ON artifact_versions (thread_id, artifact_id, source_message_id) WHERE source = 'model';

CREATE TABLE IF NOT EXISTS artifact_grants (
  thread_id   TEXT NOT NULL,
  artifact_id TEXT NOT NULL,
  method      TEXT NOT NULL,
  state       TEXT NOT NULL CHECK (state IN ('granted', 'revoked')),
  updated_at  INTEGER NOT NULL,
  PRIMARY KEY (thread_id, artifact_id, method)
);

CREATE TABLE IF NOT EXISTS thread_errors (
  thread_id TEXT PRIMARY KEY,
  error     TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS chat_meta (
  k TEXT PRIMARY KEY,
  v TEXT
);

CREATE TABLE IF NOT EXISTS requests (
  id               INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp        TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%S', 'now')),
  backend          TEXT NOT NULL,
  model            TEXT NOT NULL,
  routing_method   TEXT NOT NULL,
  classifier_score INTEGER,
  network_fallback BOOLEAN DEFAULT FALSE,
  input_tokens     INTEGER NOT NULL,
  output_tokens    INTEGER NOT NULL,
  tool_rounds      INTEGER DEFAULT 0,
  tools_used       TEXT,
  latency_ms       REAL NOT NULL,
  source           TEXT NOT NULL DEFAULT 'chat',
  thread_id        TEXT,
  resolved_model   TEXT
);
)sql";

constexpr std::string_view k0002HarnessSessions = R"sql(
CREATE TABLE IF NOT EXISTS harness_sessions (
  thread_id  TEXT NOT NULL,
  harness_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (thread_id, harness_id)
);
)sql";

constexpr std::string_view k0003ThreadPinned = R"sql(
ALTER TABLE threads ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view k0004ThreadAccessLevel = R"sql(
ALTER TABLE threads ADD COLUMN access_level TEXT;
)sql";

constexpr std::string_view k0005ThreadWorkspacePath = R"sql(
ALTER TABLE threads ADD COLUMN workspace_path TEXT;
)sql";

constexpr std::string_view k0006DropCaptureGrants = R"sql(
-- The capture tools are gone from the tool surface, so their grants can never be used again.
DELETE FROM artifact_grants WHERE method LIKE 'capture.%';
)sql";

constexpr std::string_view k0007ScheduledTasks = R"sql(
CREATE TABLE IF NOT EXISTS scheduled_tasks (
  id              TEXT PRIMARY KEY,
  title           TEXT NOT NULL DEFAULT '',
  prompt          TEXT NOT NULL,
  repeat          TEXT NOT NULL CHECK (repeat IN ('hourly', 'daily', 'weekdays', 'weekly', 'custom')),
  at_minutes      INTEGER,
  days_of_week    TEXT,
  cron            TEXT,
  timezone        TEXT NOT NULL,
  delivery        TEXT NOT NULL DEFAULT 'new_chat' CHECK (delivery IN ('new_chat', 'telegram')),
  notify          INTEGER NOT NULL DEFAULT 1,
  agent_id        TEXT,
  enabled         INTEGER NOT NULL DEFAULT 1,
  created_at      INTEGER NOT NULL,
  updated_at      INTEGER NOT NULL,
  next_run_at     INTEGER,
  last_run_at     INTEGER,
  last_run_status TEXT,
  last_error      TEXT
);

CREATE TABLE IF NOT EXISTS scheduled_task_runs (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id     TEXT NOT NULL,
  started_at  INTEGER NOT NULL,
  finished_at INTEGER,
  status      TEXT NOT NULL CHECK (status IN ('running', 'ok', 'error')),
  thread_id   TEXT,
  error       TEXT
);
CREATE INDEX IF NOT EXISTS idx_scheduled_task_runs_task
  ON scheduled_task_runs (task_id, id DESC);
)sql";

constexpr std::string_view k0008AnalyticsOutbox = R"sql(
CREATE TABLE IF NOT EXISTS analytics_outbox (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  event      TEXT NOT NULL,
  properties TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view k0009ScheduledAnalyticsContext = R"sql(
CREATE TABLE analytics_context (
  id      INTEGER PRIMARY KEY CHECK (id = 1),
  context TEXT NOT NULL
);
ALTER TABLE analytics_outbox ADD COLUMN context TEXT;
ALTER TABLE scheduled_task_runs ADD COLUMN analytics_context TEXT;
)sql";

constexpr std::string_view k0010IntegrationConnections = R"sql(-- Metadata only: credential storage and live MCP status have separate owners.
CREATE TABLE integration_connections (
  id                 TEXT NOT NULL PRIMARY KEY,
  provider_id        TEXT NOT NULL,
  label              TEXT NOT NULL,
  auth_method        TEXT NOT NULL CHECK (auth_method IN ('oauth', 'api_key')),
  access_mode        TEXT NOT NULL CHECK (access_mode IN ('read', 'read_write')),
  credential_enabled INTEGER NOT NULL DEFAULT 1 CHECK (credential_enabled IN (0, 1)),
  created_at         TEXT NOT NULL,
  updated_at         TEXT NOT NULL
);
)sql";

constexpr std::string_view k0011CodexThreads = R"sql(
-- harness_sessions stays until 0014; nothing is carried over from it.
CREATE TABLE IF NOT EXISTS codex_threads (
  thread_id       TEXT NOT NULL PRIMARY KEY,
  codex_thread_id TEXT NOT NULL,
  created_at      INTEGER NOT NULL,
  updated_at      INTEGER NOT NULL
);
)sql";

constexpr std::string_view k0012ThreadCodexPolicies = R"sql(
ALTER TABLE threads ADD COLUMN approval_policy TEXT;
ALTER TABLE threads ADD COLUMN sandbox_mode TEXT;
)sql";

constexpr std::string_view k0013Secrets = R"sql(
CREATE TABLE IF NOT EXISTS secrets (
  key        TEXT NOT NULL PRIMARY KEY,
  value      TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view k0014DropHarnessSessions = R"sql(
DROP TABLE IF EXISTS harness_sessions;
)sql";

constexpr std::string_view k0015Settings = R"sql(
CREATE TABLE IF NOT EXISTS settings (
  key        TEXT NOT NULL PRIMARY KEY,
  value      TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view k0016PendingChatTurns = R"sql(
CREATE TABLE IF NOT EXISTS pending_chat_turns (
  thread_id TEXT PRIMARY KEY
);
)sql";

constexpr std::string_view k0017ApprovalMode = R"sql(
ALTER TABLE threads ADD COLUMN approval_mode_id TEXT DEFAULT 'approve-for-me'
  CHECK (approval_mode_id IN ('ask-for-approval', 'approve-for-me', 'full-access'));

-- A legacy combination without a mapping becomes NULL: the user has to pick a mode for that chat.
UPDATE threads SET approval_mode_id = CASE
  WHEN approval_policy = 'untrusted' AND sandbox_mode = 'workspace-write' THEN 'ask-for-approval'
  WHEN approval_policy = 'on-request' AND sandbox_mode = 'workspace-write' THEN 'approve-for-me'
  WHEN approval_policy = 'never' AND sandbox_mode = 'danger-full-access' THEN 'full-access'
  WHEN approval_policy IS NULL AND sandbox_mode IS NULL THEN CASE
    WHEN access_level = 'ask' THEN 'ask-for-approval'
    WHEN access_level = 'auto' THEN 'approve-for-me'
    WHEN access_level = 'full' THEN 'full-access'
    WHEN access_level IS NULL THEN 'approve-for-me'
    ELSE NULL
  END
  ELSE NULL
END;

ALTER TABLE threads DROP COLUMN approval_policy;
ALTER TABLE threads DROP COLUMN sandbox_mode;
)sql";

constexpr std::string_view k0018ChatReadState = R"sql(
-- Both start at 0, so existing chats start read.
ALTER TABLE threads ADD COLUMN content_revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE threads ADD COLUMN last_read_revision INTEGER NOT NULL DEFAULT 0;
)sql";

// SQLite cannot widen a CHECK constraint, so both automation tables are rebuilt.
constexpr std::string_view k0019Automations = R"sql(
ALTER TABLE scheduled_tasks RENAME TO scheduled_tasks_legacy;

CREATE TABLE scheduled_tasks (
  id               TEXT PRIMARY KEY,
  title            TEXT NOT NULL DEFAULT '',
  prompt           TEXT NOT NULL,
  repeat           TEXT NOT NULL
                   CHECK (repeat IN ('manual', 'hourly', 'daily', 'weekdays', 'weekly', 'custom')),
  at_minutes       INTEGER,
  days_of_week     TEXT,
  cron             TEXT,
  timezone         TEXT NOT NULL,
  delivery         TEXT NOT NULL DEFAULT 'new_chat' CHECK (delivery IN ('new_chat', 'telegram')),
  notify           INTEGER NOT NULL DEFAULT 1,
  agent_id         TEXT,
  enabled          INTEGER NOT NULL DEFAULT 1,
  created_at       INTEGER NOT NULL,
  updated_at       INTEGER NOT NULL,
  next_run_at      INTEGER,
  last_run_at      INTEGER,
  last_run_status  TEXT,
  last_error       TEXT,
  workflow_name    TEXT UNIQUE,
  execution_policy TEXT NOT NULL DEFAULT 'immediate'
                   CHECK (execution_policy IN ('immediate', 'ask', 'away'))
);

INSERT INTO scheduled_tasks (
  id, title, prompt, repeat, at_minutes, days_of_week, cron, timezone, delivery, notify, agent_id,
  enabled, created_at, updated_at, next_run_at, last_run_at, last_run_status, last_error)
SELECT
  id, title, prompt, repeat, at_minutes, days_of_week, cron, timezone, delivery, notify, agent_id,
  enabled, created_at, updated_at, next_run_at, last_run_at, last_run_status, last_error
FROM scheduled_tasks_legacy;

DROP TABLE scheduled_tasks_legacy;

ALTER TABLE scheduled_task_runs RENAME TO scheduled_task_runs_legacy;
DROP INDEX IF EXISTS idx_scheduled_task_runs_task;

CREATE TABLE scheduled_task_runs (
  id                INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id           TEXT NOT NULL,
  started_at        INTEGER NOT NULL,
  finished_at       INTEGER,
  status            TEXT NOT NULL CHECK (status IN ('running', 'ok', 'error', 'partial', 'cancelled',
                    'unknown', 'interrupted', 'skipped', 'deferred', 'approval')),
  thread_id         TEXT,
  error             TEXT,
  analytics_context TEXT,
  task_title        TEXT NOT NULL DEFAULT '',
  workflow_name     TEXT,
  trigger           TEXT NOT NULL DEFAULT 'schedule' CHECK (trigger IN ('manual', 'schedule')),
  retry_at          INTEGER,
  summary           TEXT,
  scheduled_at      INTEGER
);

-- History keeps a display name even for runs whose task was deleted. The nested CASE keeps
-- json_extract away from contexts that are not valid JSON.
INSERT INTO scheduled_task_runs (
  id, task_id, started_at, finished_at, status, thread_id, error, analytics_context, task_title, trigger)
SELECT
  r.id, r.task_id, r.started_at, r.finished_at, r.status, r.thread_id, r.error, r.analytics_context,
  CASE
    WHEN t.id IS NULL THEN ''
    WHEN trim(t.title) <> '' THEN trim(t.title)
    ELSE substr(t.prompt, 1, 60)
  END,
  CASE
    WHEN json_valid(r.analytics_context) THEN CASE
      WHEN json_extract(r.analytics_context, '$.trigger') = 'manual' THEN 'manual'
      ELSE 'schedule'
    END
    ELSE 'schedule'
  END
FROM scheduled_task_runs_legacy AS r
LEFT JOIN scheduled_tasks AS t ON t.id = r.task_id;

DROP TABLE scheduled_task_runs_legacy;

CREATE INDEX idx_scheduled_task_runs_task ON scheduled_task_runs (task_id, id DESC);
CREATE INDEX idx_automation_runs_pending ON scheduled_task_runs (status, retry_at);

-- Older builds could leave several running runs of one task. Only the newest stays for the start-up
-- reconciliation; the unique index below needs at most one open run per task.
UPDATE scheduled_task_runs
SET status = 'interrupted', error = 'Superseded interrupted run', finished_at = started_at
WHERE status = 'running'
  AND id < (SELECT max(newer.id) FROM scheduled_task_runs AS newer
            WHERE newer.task_id = scheduled_task_runs.task_id AND newer.status = 'running');

CREATE UNIQUE INDEX idx_automation_runs_one_pending
  ON scheduled_task_runs (task_id) WHERE status IN ('running', 'deferred', 'approval');
)sql";

constexpr std::string_view k0020ScheduledChatGroups = R"sql(
ALTER TABLE threads ADD COLUMN scheduled_task_id TEXT;

-- Provenance comes from the runs only, never from chat titles.
UPDATE threads SET scheduled_task_id = (
  SELECT r.task_id FROM scheduled_task_runs AS r
  WHERE r.thread_id = threads.id ORDER BY r.id DESC LIMIT 1);

CREATE INDEX idx_threads_scheduled_task ON threads (scheduled_task_id);

ALTER TABLE scheduled_tasks ADD COLUMN attention_dismissed_at INTEGER;
ALTER TABLE scheduled_tasks ADD COLUMN paused_at INTEGER;
UPDATE scheduled_tasks SET paused_at = updated_at WHERE enabled = 0;
)sql";

constexpr std::string_view k0021ScheduledOriginRepair = R"sql(
CREATE INDEX IF NOT EXISTS idx_scheduled_task_runs_thread ON scheduled_task_runs (thread_id, id DESC);

-- Older builds could create runs after the 0020 fill.
UPDATE threads SET scheduled_task_id = (
  SELECT r.task_id FROM scheduled_task_runs AS r
  WHERE r.thread_id = threads.id ORDER BY r.id DESC LIMIT 1)
WHERE scheduled_task_id IS NULL
  AND EXISTS (SELECT 1 FROM scheduled_task_runs AS r WHERE r.thread_id = threads.id);
)sql";

constexpr std::string_view k0022IntegrationRegions = R"sql(-- Persist the catalog region identifier; never accept arbitrary endpoints.
ALTER TABLE integration_connections ADD COLUMN region TEXT;
)sql";

constexpr std::string_view k0023AutomationExamples = R"sql(
ALTER TABLE scheduled_tasks ADD COLUMN example_id TEXT;
CREATE UNIQUE INDEX idx_scheduled_tasks_example ON scheduled_tasks (example_id);

-- A receipt outlives its task, so a deleted example stays deleted.
CREATE TABLE automation_example_receipts (
  example_id   TEXT PRIMARY KEY,
  seeded_at    INTEGER NOT NULL,
  announced_at INTEGER
);
)sql";

constexpr std::string_view k0024RunDelivery = R"sql(
ALTER TABLE scheduled_task_runs ADD COLUMN delivery TEXT;
UPDATE scheduled_task_runs SET delivery = 'telegram' WHERE summary = 'Sent to Telegram';
UPDATE scheduled_task_runs SET delivery = 'new_chat' WHERE thread_id IS NOT NULL AND delivery IS NULL;
)sql";

// The moved values are still plain here; the secret store seals every plain secrets row when it first
// sets itself up on this file (no secret_encryption row yet) and then scrubs the freed pages.
constexpr std::string_view k0025SecretEncryption = R"sql(
CREATE TABLE secret_encryption (
  id              INTEGER PRIMARY KEY CHECK (id = 1),
  version         INTEGER NOT NULL CHECK (version = 1),
  key_id          TEXT NOT NULL,
  cleanup_pending INTEGER NOT NULL CHECK (cleanup_pending IN (0, 1))
);

-- A profile can hold the custom MCP servers in both tables. The secrets copy stays where it is and
-- the settings copy is kept beside it under a side key, so neither is lost and the migration always
-- completes (an aborting migration would leave the whole database unopenable).
INSERT INTO secrets (key, value, updated_at)
SELECT 'mcp.custom_servers.legacy', s.value, s.updated_at
FROM settings AS s
WHERE s.key = 'mcp.custom_servers'
  AND EXISTS (SELECT 1 FROM secrets AS kept WHERE kept.key = 'mcp.custom_servers' AND kept.value <> s.value)
ON CONFLICT (key) DO NOTHING;

INSERT INTO secrets (key, value, updated_at)
SELECT s.key, s.value, s.updated_at
FROM settings AS s
WHERE s.key = 'mcp.custom_servers'
  AND NOT EXISTS (SELECT 1 FROM secrets AS kept WHERE kept.key = 'mcp.custom_servers');

DELETE FROM settings WHERE key = 'mcp.custom_servers';

CREATE TRIGGER settings_reject_mcp_credentials_insert
BEFORE INSERT ON settings
WHEN NEW.key = 'mcp.custom_servers'
BEGIN
  SELECT RAISE(ABORT, 'Custom MCP configuration requires encrypted storage');
END;

CREATE TRIGGER settings_reject_mcp_credentials_update
BEFORE UPDATE ON settings
WHEN NEW.key = 'mcp.custom_servers'
BEGIN
  SELECT RAISE(ABORT, 'Custom MCP configuration requires encrypted storage');
END;

-- An older build that still writes plain values fails its write instead of storing plaintext.
CREATE TRIGGER secrets_require_encryption_insert
BEFORE INSERT ON secrets
WHEN NEW.value NOT GLOB 'tavrin-secret:v1:*'
BEGIN
  SELECT RAISE(ABORT, 'Credential encryption is required');
END;

CREATE TRIGGER secrets_require_encryption_update
BEFORE UPDATE OF value ON secrets
WHEN NEW.value NOT GLOB 'tavrin-secret:v1:*'
BEGIN
  SELECT RAISE(ABORT, 'Credential encryption is required');
END;
)sql";

constexpr std::string_view k0026LocalUsageModelIds = R"sql(
UPDATE requests SET resolved_model = 'gemma-4-e4b'
WHERE backend = 'local' AND resolved_model IN ('gemma4:e4b', 'mlx-community/gemma-4-e4b-it-4bit');
UPDATE requests SET resolved_model = 'gemma-4-26b-a4b'
WHERE backend = 'local' AND resolved_model IN ('gemma4:26b', 'mlx-community/gemma-4-26b-a4b-it-4bit');
)sql";

// IF NOT EXISTS throughout: development databases hold these tables under an earlier name of this
// migration.
constexpr std::string_view k0027ChannelConversations = R"sql(
CREATE TABLE IF NOT EXISTS channel_conversations (
  id                        TEXT PRIMARY KEY,
  thread_id                 TEXT NOT NULL UNIQUE,
  platform                  TEXT NOT NULL
                            CHECK (platform IN ('whatsapp', 'telegram', 'discord', 'slack', 'imessage')),
  account_id                TEXT NOT NULL,
  external_id               TEXT NOT NULL,
  display_name              TEXT NOT NULL,
  verified_aliases_json     TEXT NOT NULL DEFAULT '[]',
  is_self_chat              INTEGER NOT NULL DEFAULT 0,
  context_reset             INTEGER NOT NULL DEFAULT 0,
  created_at                INTEGER NOT NULL,
  last_message_at           INTEGER NOT NULL,
  snapshot_revision         INTEGER NOT NULL DEFAULT 0,
  next_turn_seq             INTEGER NOT NULL DEFAULT 1,
  next_message_seq          INTEGER NOT NULL DEFAULT 1,
  mirroring_acknowledged_at INTEGER,
  seeded_native_thread_id   TEXT,
  seed_native_thread_id     TEXT,
  seed_turn_id              TEXT,
  seed_source_revision      INTEGER,
  seed_payload_hash         TEXT,
  UNIQUE (platform, account_id, external_id)
);
CREATE INDEX IF NOT EXISTS idx_channel_conversations_activity
  ON channel_conversations (platform, last_message_at DESC);

CREATE TABLE IF NOT EXISTS channel_turns (
  id                   TEXT PRIMARY KEY,
  conversation_id      TEXT NOT NULL,
  seq                  INTEGER NOT NULL,
  origin               TEXT NOT NULL CHECK (origin IN ('remote', 'desktop')),
  submission_key       TEXT NOT NULL,
  text                 TEXT NOT NULL,
  sender               TEXT,
  source_timestamp     INTEGER,
  source_metadata_json TEXT,
  user_message_id      TEXT NOT NULL UNIQUE,
  assistant_message_id TEXT NOT NULL UNIQUE,
  status               TEXT NOT NULL
                       CHECK (status IN ('queued', 'running', 'completed', 'failed', 'interrupted', 'cancelled')),
  accepted_at          INTEGER NOT NULL,
  dispatched_at        INTEGER,
  finished_at          INTEGER,
  launch_id            TEXT,
  runtime_generation   TEXT,
  native_thread_id     TEXT,
  native_turn_id       TEXT,
  model_json           TEXT,
  error                TEXT,
  UNIQUE (conversation_id, origin, submission_key),
  UNIQUE (conversation_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_channel_turns_queue ON channel_turns (conversation_id, status, seq);
CREATE INDEX IF NOT EXISTS idx_channel_turns_recovery ON channel_turns (status, accepted_at);

CREATE TABLE IF NOT EXISTS channel_messages (
  thread_id  TEXT NOT NULL,
  seq        INTEGER NOT NULL,
  message_id TEXT NOT NULL UNIQUE,
  turn_id    TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  json       TEXT NOT NULL,
  PRIMARY KEY (thread_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_channel_messages_turn ON channel_messages (turn_id);

CREATE TABLE IF NOT EXISTS channel_deliveries (
  id                  TEXT PRIMARY KEY,
  conversation_id     TEXT NOT NULL,
  turn_id             TEXT NOT NULL,
  message_id          TEXT NOT NULL,
  kind                TEXT NOT NULL CHECK (kind IN ('prompt', 'reply')),
  message_order       INTEGER NOT NULL,
  chunk_index         INTEGER NOT NULL,
  platform            TEXT NOT NULL,
  account_id          TEXT NOT NULL,
  external_id         TEXT NOT NULL,
  payload             TEXT NOT NULL,
  wire_id             TEXT,
  provider_id         TEXT,
  status              TEXT NOT NULL CHECK (status IN ('pending', 'sending', 'retrying', 'acknowledged',
                      'failed', 'unknown', 'skipped', 'confirmed')),
  attempts            INTEGER NOT NULL DEFAULT 0,
  created_at          INTEGER NOT NULL,
  dispatched_at       INTEGER,
  first_dispatched_at INTEGER,
  dispatch_launch_id  TEXT,
  updated_at          INTEGER NOT NULL,
  retry_at            INTEGER,
  evidence            TEXT,
  error               TEXT,
  UNIQUE (turn_id, message_order, chunk_index)
);
CREATE INDEX IF NOT EXISTS idx_channel_deliveries_due
  ON channel_deliveries (conversation_id, status, retry_at);
CREATE INDEX IF NOT EXISTS idx_channel_deliveries_order
  ON channel_deliveries (turn_id, message_order, chunk_index, status);
CREATE INDEX IF NOT EXISTS idx_channel_deliveries_wire
  ON channel_deliveries (platform, account_id, external_id, wire_id);
CREATE INDEX IF NOT EXISTS idx_channel_deliveries_provider
  ON channel_deliveries (platform, account_id, external_id, provider_id);
)sql";

constexpr std::string_view k0028IntegrationActions = R"sql(
CREATE TABLE integration_actions (
  id                    TEXT PRIMARY KEY NOT NULL,
  run_id                TEXT NOT NULL,
  connection_id         TEXT NOT NULL,
  connection_generation INTEGER NOT NULL CHECK (connection_generation >= 0),
  provider_id           TEXT NOT NULL,
  operation             TEXT NOT NULL,
  action_digest         TEXT NOT NULL
                        CHECK (length(action_digest) = 64 AND action_digest NOT GLOB '*[^0-9a-f]*'),
  decision              TEXT NOT NULL
                        CHECK (decision IN ('pending', 'approved', 'denied', 'cancelled', 'expired')),
  state                 TEXT NOT NULL CHECK (state IN ('pending', 'approved', 'denied', 'cancelled',
                        'expired', 'submitting', 'succeeded', 'failed', 'unknown')),
  created_at            INTEGER NOT NULL,
  updated_at            INTEGER NOT NULL CHECK (updated_at >= created_at),
  CHECK (
    (state = 'pending' AND decision = 'pending')
    OR (state IN ('approved', 'submitting', 'succeeded', 'failed', 'unknown') AND decision = 'approved')
    OR (state = 'denied' AND decision = 'denied')
    OR (state = 'cancelled' AND decision IN ('cancelled', 'approved'))
    OR (state = 'expired' AND decision IN ('expired', 'approved'))
  )
);
)sql";

// Restores chat rows that an older chat deletion removed. Completed turns and deliveries are not
// replayed and pending work keeps the normal restart policy.
constexpr std::string_view k0029ChannelThreadIntegrity = R"sql(
-- The loss of agent-side context is disclosed only where there was context and no live mapping.
UPDATE channel_conversations SET context_reset = 1
WHERE NOT EXISTS (SELECT 1 FROM threads AS t WHERE t.id = channel_conversations.thread_id)
  AND NOT EXISTS (SELECT 1 FROM codex_threads AS c WHERE c.thread_id = channel_conversations.thread_id)
  AND (seeded_native_thread_id IS NOT NULL
       OR seed_native_thread_id IS NOT NULL
       OR EXISTS (SELECT 1 FROM channel_messages AS m WHERE m.thread_id = channel_conversations.thread_id));

INSERT INTO threads (
  id, agent_id, title, created_at, last_message_at, approval_mode_id, content_revision, last_read_revision)
SELECT
  c.thread_id, 'default', c.display_name, c.created_at, c.last_message_at, 'approve-for-me',
  (SELECT count(*) FROM channel_messages AS m WHERE m.thread_id = c.thread_id), 0
FROM channel_conversations AS c
WHERE NOT EXISTS (SELECT 1 FROM threads AS t WHERE t.id = c.thread_id);

-- Sits below the command layer's own check, so older builds also roll back such a deletion.
CREATE TRIGGER protect_channel_thread_delete
BEFORE DELETE ON threads
WHEN EXISTS (SELECT 1 FROM channel_conversations WHERE thread_id = OLD.id)
BEGIN
  SELECT RAISE(ABORT, 'Messaging conversations cannot be deleted as ordinary chats');
END;
)sql";

constexpr std::string_view k0030ChannelAttachments = R"sql(
ALTER TABLE channel_turns ADD COLUMN input_kind TEXT NOT NULL DEFAULT 'prompt'
  CHECK (input_kind IN ('prompt', 'admission_notice'));
ALTER TABLE channel_turns ADD COLUMN media_group_key TEXT;
ALTER TABLE channel_turns ADD COLUMN group_seal_at INTEGER;
ALTER TABLE channel_turns ADD COLUMN group_deadline INTEGER;
ALTER TABLE channel_turns ADD COLUMN group_expected_count INTEGER;
ALTER TABLE channel_turns ADD COLUMN discovery_json TEXT;
ALTER TABLE channel_turns ADD COLUMN discovery_retry_at INTEGER;
ALTER TABLE channel_turns ADD COLUMN discovery_active_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE channel_turns ADD COLUMN media_error TEXT;

CREATE INDEX idx_channel_media_groups ON channel_turns (conversation_id, media_group_key, status);

CREATE TABLE channel_source_members (
  conversation_id   TEXT NOT NULL REFERENCES channel_conversations (id),
  source_message_id TEXT NOT NULL,
  turn_id           TEXT NOT NULL REFERENCES channel_turns (id),
  input_identity    TEXT NOT NULL,
  conflict_at       INTEGER,
  PRIMARY KEY (conversation_id, source_message_id)
);

CREATE TABLE channel_attachments (
  id                    TEXT PRIMARY KEY,
  turn_id               TEXT NOT NULL REFERENCES channel_turns (id),
  ordinal               INTEGER NOT NULL,
  provider_ordinal      INTEGER,
  provider_file_id      TEXT NOT NULL,
  filename              TEXT NOT NULL,
  advertised_mime       TEXT,
  declared_size         INTEGER,
  kind                  TEXT NOT NULL,
  source_json           TEXT NOT NULL,
  status                TEXT NOT NULL DEFAULT 'pending'
                        CHECK (status IN ('pending', 'preparing', 'ready', 'failed', 'cleared')),
  preparation_launch_id TEXT,
  attempts              INTEGER NOT NULL DEFAULT 0,
  active_ms             INTEGER NOT NULL DEFAULT 0,
  retry_at              INTEGER NOT NULL DEFAULT 0,
  prepared_json         TEXT,
  stored_bytes          INTEGER NOT NULL DEFAULT 0,
  error                 TEXT,
  UNIQUE (turn_id, ordinal)
);
CREATE INDEX idx_channel_attachments_pending ON channel_attachments (status, retry_at, turn_id);

CREATE TABLE channel_admission_refusals (
  platform        TEXT NOT NULL,
  account_id      TEXT NOT NULL,
  external_id     TEXT NOT NULL,
  submission_key  TEXT NOT NULL,
  conversation_id TEXT,
  reason          TEXT NOT NULL,
  received_at     INTEGER NOT NULL,
  expires_at      INTEGER NOT NULL,
  notice_turn_id  TEXT,
  media_group_key TEXT,
  PRIMARY KEY (platform, account_id, external_id, submission_key)
);
CREATE INDEX idx_channel_refusal_expiry ON channel_admission_refusals (expires_at);
CREATE INDEX idx_channel_refused_groups
  ON channel_admission_refusals (platform, account_id, external_id, media_group_key);

CREATE TABLE channel_admission_notices (
  platform            TEXT NOT NULL,
  account_id          TEXT NOT NULL,
  external_id         TEXT NOT NULL,
  last_notice_at      INTEGER,
  open_notice_turn_id TEXT,
  refusal_count       INTEGER NOT NULL DEFAULT 0,
  last_reason         TEXT,
  overflow_until      INTEGER,
  PRIMARY KEY (platform, account_id, external_id)
);
)sql";

constexpr std::array<Migration, 30> kAppMigrations{{
    {"0001_chat.sql", k0001Chat},
    {"0002_harness_sessions.sql", k0002HarnessSessions},
    {"0003_thread_pinned.sql", k0003ThreadPinned},
    {"0004_thread_access_level.sql", k0004ThreadAccessLevel},
    {"0005_thread_workspace_path.sql", k0005ThreadWorkspacePath},
    {"0006_drop_capture_grants.sql", k0006DropCaptureGrants},
    {"0007_scheduled_tasks.sql", k0007ScheduledTasks},
    {"0008_analytics_outbox.sql", k0008AnalyticsOutbox},
    {"0009_scheduled_analytics_context.sql", k0009ScheduledAnalyticsContext},
    {"0010_integration_connections.sql", k0010IntegrationConnections},
    {"0011_codex_threads.sql", k0011CodexThreads},
    {"0012_thread_codex_policies.sql", k0012ThreadCodexPolicies},
    {"0013_secrets.sql", k0013Secrets},
    {"0014_drop_harness_sessions.sql", k0014DropHarnessSessions},
    {"0015_settings.sql", k0015Settings},
    {"0016_pending_chat_turns.sql", k0016PendingChatTurns},
    {"0017_approval_mode.sql", k0017ApprovalMode},
    {"0018_chat_read_state.sql", k0018ChatReadState},
    {"0019_automations.sql", k0019Automations},
    {"0020_scheduled_chat_groups.sql", k0020ScheduledChatGroups},
    {"0021_scheduled_origin_repair.sql", k0021ScheduledOriginRepair},
    {"0022_integration_regions.sql", k0022IntegrationRegions},
    {"0023_automation_examples.sql", k0023AutomationExamples},
    {"0024_run_delivery.sql", k0024RunDelivery},
    {"0025_secret_encryption.sql", k0025SecretEncryption},
    {"0026_local_usage_model_ids.sql", k0026LocalUsageModelIds},
    {"0027_channel_conversations.sql", k0027ChannelConversations},
    {"0028_integration_actions.sql", k0028IntegrationActions},
    {"0029_channel_thread_integrity.sql", k0029ChannelThreadIntegrity},
    {"0030_channel_attachments.sql", k0030ChannelAttachments},
}};

}  // namespace app_migration_sql

const std::span<const Migration> APP_MIGRATIONS{app_migration_sql::kAppMigrations};

}  // namespace tavrin::database::app
