// The app database schema as the migrations leave it, read back through SQLite's own catalogue, and the
// upgrade of databases that earlier builds left at each earlier schema level.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/app/migrations.hpp"
#include "database/connection.hpp"
#include "database/db.hpp"
#include "database/db_test_support.hpp"

namespace tavrin::database::app {
namespace {

using testing::TempDir;

std::string schema_text(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return "error: " + stmt.error().what();
  auto row = stmt->step();
  if (!row) return "error: " + row.error().what();
  if (!*row || stmt->column_is_null(0)) return "NULL";
  if (stmt->column_type(0) == ColumnType::Integer) return std::to_string(stmt->get_int64(0).value_or(-1));
  auto text = stmt->get_text(0);
  return text ? *text : "error: " + text.error().what();
}

std::vector<std::vector<std::string>> schema_rows(Connection& conn, std::string_view sql) {
  std::vector<std::vector<std::string>> rows;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  if (!stmt) return rows;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << sql;
    if (!row || !*row) break;
    std::vector<std::string> values;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (stmt->column_type(i) == ColumnType::Integer) {
        values.push_back(std::to_string(stmt->get_int64(i).value_or(-1)));
        continue;
      }
      auto text = stmt->get_optional_text(i);
      values.push_back(text && *text ? **text : "");
    }
    rows.push_back(std::move(values));
  }
  return rows;
}

// One column as "name TYPE", then "!" for NOT NULL, "*" for a primary-key column and "=default".
std::vector<std::string> columns_of(Connection& conn, const std::string& table) {
  std::vector<std::string> columns;
  for (const auto& r : schema_rows(conn, fmt::format("SELECT name, type, \"notnull\", pk, dflt_value FROM "
                                                     "pragma_table_info('{}') ORDER BY cid",
                                                     table))) {
    std::string column = r[0] + " " + r[1];
    if (r[2] == "1") column += "!";
    if (r[3] != "0") column += "*";
    if (!r[4].empty()) column += "=" + r[4];
    columns.push_back(column);
  }
  return columns;
}

// Named indexes as "name table(col, col DESC)", unique constraints as "UNIQUE table(cols)", with
// " unique" and " partial" flags.
std::set<std::string> indexes_of(Connection& conn) {
  std::set<std::string> indexes;
  for (const auto& t : schema_rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
    for (const auto& i : schema_rows(conn, fmt::format("SELECT name, \"unique\", origin, partial FROM "
                                                       "pragma_index_list('{}')",
                                                       t[0]))) {
      if (i[2] == "pk") continue;
      std::string cols;
      for (const auto& c : schema_rows(conn, fmt::format("SELECT name, \"desc\" FROM pragma_index_xinfo('{}') "
                                                         "WHERE key = 1 ORDER BY seqno",
                                                         i[0]))) {
        if (!cols.empty()) cols += ", ";
        cols += c[0] + (c[1] == "1" ? " DESC" : "");
      }
      std::string entry = (i[2] == "u" ? "UNIQUE " : i[0] + " ") + t[0] + "(" + cols + ")";
      if (i[2] != "u" && i[1] == "1") entry += " unique";
      if (i[3] == "1") entry += " partial";
      indexes.insert(entry);
    }
  }
  return indexes;
}

Connection fresh_connection(const TempDir& dir) {
  auto conn = Connection::open(dir / "app.sqlite");
  EXPECT_TRUE(conn);
  EXPECT_TRUE(conn->exec("PRAGMA foreign_keys=ON"));
  return std::move(*conn);
}

const std::map<std::string, std::vector<std::string>>& expected_tables() {
  static const std::map<std::string, std::vector<std::string>> tables = {
      {"_migrations", {"name TEXT*", "applied_at TEXT!=CURRENT_TIMESTAMP"}},
      {"threads",
       {"id TEXT*", "agent_id TEXT", "title TEXT!=''", "model_json TEXT", "created_at INTEGER!",
        "last_message_at INTEGER!", "pinned INTEGER!=0", "access_level TEXT", "workspace_path TEXT",
        "approval_mode_id TEXT='approve-for-me'", "content_revision INTEGER!=0", "last_read_revision INTEGER!=0",
        "scheduled_task_id TEXT"}},
      {"thread_messages", {"thread_id TEXT*", "messages_json TEXT!"}},
      {"artifact_versions",
       {"id INTEGER*", "thread_id TEXT!", "artifact_id TEXT!", "source TEXT!", "kind TEXT!", "title TEXT!",
        "language TEXT", "rel_path TEXT!", "commit_sha TEXT!", "created_at INTEGER!", "source_message_id TEXT"}},
      {"artifact_grants",
       {"thread_id TEXT!*", "artifact_id TEXT!*", "method TEXT!*", "state TEXT!", "updated_at INTEGER!"}},
      {"thread_errors", {"thread_id TEXT*", "error TEXT!"}},
      {"chat_meta", {"k TEXT*", "v TEXT"}},
      {"requests",
       {"id INTEGER*", "timestamp TEXT=strftime('%Y-%m-%dT%H:%M:%S', 'now')", "backend TEXT!", "model TEXT!",
        "routing_method TEXT!", "classifier_score INTEGER", "network_fallback BOOLEAN=FALSE", "input_tokens INTEGER!",
        "output_tokens INTEGER!", "tool_rounds INTEGER=0", "tools_used TEXT", "latency_ms REAL!",
        "source TEXT!='chat'", "thread_id TEXT", "resolved_model TEXT"}},
      {"scheduled_tasks",
       {"id TEXT*", "title TEXT!=''", "prompt TEXT!", "repeat TEXT!", "at_minutes INTEGER", "days_of_week TEXT",
        "cron TEXT", "timezone TEXT!", "delivery TEXT!='new_chat'", "notify INTEGER!=1", "agent_id TEXT",
        "enabled INTEGER!=1", "created_at INTEGER!", "updated_at INTEGER!", "next_run_at INTEGER",
        "last_run_at INTEGER", "last_run_status TEXT", "last_error TEXT", "workflow_name TEXT",
        "execution_policy TEXT!='immediate'", "attention_dismissed_at INTEGER", "paused_at INTEGER",
        "example_id TEXT"}},
      {"scheduled_task_runs",
       {"id INTEGER*", "task_id TEXT!", "started_at INTEGER!", "finished_at INTEGER", "status TEXT!", "thread_id TEXT",
        "error TEXT", "analytics_context TEXT", "task_title TEXT!=''", "workflow_name TEXT",
        "trigger TEXT!='schedule'", "retry_at INTEGER", "summary TEXT", "scheduled_at INTEGER", "delivery TEXT"}},
      {"automation_example_receipts", {"example_id TEXT*", "seeded_at INTEGER!", "announced_at INTEGER"}},
      {"analytics_outbox",
       {"id INTEGER*", "event TEXT!", "properties TEXT!", "created_at INTEGER!", "context TEXT"}},
      {"analytics_context", {"id INTEGER*", "context TEXT!"}},
      {"integration_connections",
       {"id TEXT!*", "provider_id TEXT!", "label TEXT!", "auth_method TEXT!", "access_mode TEXT!",
        "credential_enabled INTEGER!=1", "created_at TEXT!", "updated_at TEXT!", "region TEXT"}},
      {"integration_actions",
       {"id TEXT!*", "run_id TEXT!", "connection_id TEXT!", "connection_generation INTEGER!", "provider_id TEXT!",
        "operation TEXT!", "action_digest TEXT!", "decision TEXT!", "state TEXT!", "created_at INTEGER!",
        "updated_at INTEGER!"}},
      {"codex_threads",
       {"thread_id TEXT!*", "codex_thread_id TEXT!", "created_at INTEGER!", "updated_at INTEGER!"}},
      {"pending_chat_turns", {"thread_id TEXT*"}},
      {"settings", {"key TEXT!*", "value TEXT!", "updated_at INTEGER!"}},
      {"secrets", {"key TEXT!*", "value TEXT!", "updated_at INTEGER!"}},
      {"secret_encryption", {"id INTEGER*", "version INTEGER!", "key_id TEXT!", "cleanup_pending INTEGER!"}},
      {"channel_conversations",
       {"id TEXT*", "thread_id TEXT!", "platform TEXT!", "account_id TEXT!", "external_id TEXT!",
        "display_name TEXT!", "verified_aliases_json TEXT!='[]'", "is_self_chat INTEGER!=0",
        "context_reset INTEGER!=0", "created_at INTEGER!", "last_message_at INTEGER!",
        "snapshot_revision INTEGER!=0", "next_turn_seq INTEGER!=1", "next_message_seq INTEGER!=1",
        "mirroring_acknowledged_at INTEGER", "seeded_native_thread_id TEXT", "seed_native_thread_id TEXT",
        "seed_turn_id TEXT", "seed_source_revision INTEGER", "seed_payload_hash TEXT"}},
      {"channel_turns",
       {"id TEXT*", "conversation_id TEXT!", "seq INTEGER!", "origin TEXT!", "submission_key TEXT!", "text TEXT!",
        "sender TEXT", "source_timestamp INTEGER", "source_metadata_json TEXT", "user_message_id TEXT!",
        "assistant_message_id TEXT!", "status TEXT!", "accepted_at INTEGER!", "dispatched_at INTEGER",
        "finished_at INTEGER", "launch_id TEXT", "runtime_generation TEXT", "native_thread_id TEXT",
        "native_turn_id TEXT", "model_json TEXT", "error TEXT", "input_kind TEXT!='prompt'", "media_group_key TEXT",
        "group_seal_at INTEGER", "group_deadline INTEGER", "group_expected_count INTEGER", "discovery_json TEXT",
        "discovery_retry_at INTEGER", "discovery_active_ms INTEGER!=0", "media_error TEXT"}},
      {"channel_messages",
       {"thread_id TEXT!*", "seq INTEGER!*", "message_id TEXT!", "turn_id TEXT!", "created_at INTEGER!",
        "json TEXT!"}},
      {"channel_deliveries",
       {"id TEXT*", "conversation_id TEXT!", "turn_id TEXT!", "message_id TEXT!", "kind TEXT!",
        "message_order INTEGER!", "chunk_index INTEGER!", "platform TEXT!", "account_id TEXT!", "external_id TEXT!",
        "payload TEXT!", "wire_id TEXT", "provider_id TEXT", "status TEXT!", "attempts INTEGER!=0",
        "created_at INTEGER!", "dispatched_at INTEGER", "first_dispatched_at INTEGER", "dispatch_launch_id TEXT",
        "updated_at INTEGER!", "retry_at INTEGER", "evidence TEXT", "error TEXT"}},
      {"channel_source_members",
       {"conversation_id TEXT!*", "source_message_id TEXT!*", "turn_id TEXT!", "input_identity TEXT!",
        "conflict_at INTEGER"}},
      {"channel_attachments",
       {"id TEXT*", "turn_id TEXT!", "ordinal INTEGER!", "provider_ordinal INTEGER", "provider_file_id TEXT!",
        "filename TEXT!", "advertised_mime TEXT", "declared_size INTEGER", "kind TEXT!", "source_json TEXT!",
        "status TEXT!='pending'", "preparation_launch_id TEXT", "attempts INTEGER!=0", "active_ms INTEGER!=0",
        "retry_at INTEGER!=0", "prepared_json TEXT", "stored_bytes INTEGER!=0", "error TEXT"}},
      {"channel_admission_refusals",
       {"platform TEXT!*", "account_id TEXT!*", "external_id TEXT!*", "submission_key TEXT!*",
        "conversation_id TEXT", "reason TEXT!", "received_at INTEGER!", "expires_at INTEGER!", "notice_turn_id TEXT",
        "media_group_key TEXT"}},
      {"channel_admission_notices",
       {"platform TEXT!*", "account_id TEXT!*", "external_id TEXT!*", "last_notice_at INTEGER",
        "open_notice_turn_id TEXT", "refusal_count INTEGER!=0", "last_reason TEXT", "overflow_until INTEGER"}},
  };
  return tables;
}

TEST(AppSchema, FreshDatabaseHasEveryTableColumnIndexAndTrigger) {
  TempDir dir;
  Connection conn = fresh_connection(dir);
  ASSERT_TRUE(rename_app_migrations(conn));

  std::vector<std::string> names;
  for (const auto& r : schema_rows(conn, "SELECT name FROM _migrations ORDER BY rowid")) names.push_back(r[0]);
  std::vector<std::string> expected_names;
  for (const Migration& m : APP_MIGRATIONS) expected_names.emplace_back(m.name);
  ASSERT_EQ(expected_names.size(), 30u);
  EXPECT_EQ(expected_names.front(), "0001_chat.sql");
  EXPECT_EQ(expected_names.back(), "0030_channel_attachments.sql");
  EXPECT_EQ(names, expected_names);

  std::set<std::string> tables;
  for (const auto& r : schema_rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                         "'sqlite_%'")) {
    tables.insert(r[0]);
  }
  std::set<std::string> expected_table_names;
  for (const auto& [name, columns] : expected_tables()) expected_table_names.insert(name);
  EXPECT_EQ(tables, expected_table_names);
  for (const auto& [name, columns] : expected_tables()) EXPECT_EQ(columns_of(conn, name), columns) << name;

  const std::set<std::string> expected_indexes = {
      "idx_artifact_versions_thread artifact_versions(thread_id, artifact_id, id)",
      "idx_artifact_versions_model_dedup artifact_versions(thread_id, artifact_id, source_message_id) unique partial",
      "idx_threads_scheduled_task threads(scheduled_task_id)",
      "idx_scheduled_tasks_example scheduled_tasks(example_id) unique",
      "UNIQUE scheduled_tasks(workflow_name)",
      "idx_scheduled_task_runs_task scheduled_task_runs(task_id, id DESC)",
      "idx_automation_runs_pending scheduled_task_runs(status, retry_at)",
      "idx_automation_runs_one_pending scheduled_task_runs(task_id) unique partial",
      "idx_scheduled_task_runs_thread scheduled_task_runs(thread_id, id DESC)",
      "idx_channel_conversations_activity channel_conversations(platform, last_message_at DESC)",
      "UNIQUE channel_conversations(thread_id)",
      "UNIQUE channel_conversations(platform, account_id, external_id)",
      "idx_channel_turns_queue channel_turns(conversation_id, status, seq)",
      "idx_channel_turns_recovery channel_turns(status, accepted_at)",
      "idx_channel_media_groups channel_turns(conversation_id, media_group_key, status)",
      "UNIQUE channel_turns(user_message_id)",
      "UNIQUE channel_turns(assistant_message_id)",
      "UNIQUE channel_turns(conversation_id, origin, submission_key)",
      "UNIQUE channel_turns(conversation_id, seq)",
      "idx_channel_messages_turn channel_messages(turn_id)",
      "UNIQUE channel_messages(message_id)",
      "idx_channel_deliveries_due channel_deliveries(conversation_id, status, retry_at)",
      "idx_channel_deliveries_order channel_deliveries(turn_id, message_order, chunk_index, status)",
      "idx_channel_deliveries_wire channel_deliveries(platform, account_id, external_id, wire_id)",
      "idx_channel_deliveries_provider channel_deliveries(platform, account_id, external_id, provider_id)",
      "UNIQUE channel_deliveries(turn_id, message_order, chunk_index)",
      "idx_channel_attachments_pending channel_attachments(status, retry_at, turn_id)",
      "UNIQUE channel_attachments(turn_id, ordinal)",
      "idx_channel_refusal_expiry channel_admission_refusals(expires_at)",
      "idx_channel_refused_groups channel_admission_refusals(platform, account_id, external_id, media_group_key)",
  };
  EXPECT_EQ(indexes_of(conn), expected_indexes);

  std::map<std::string, std::string> triggers;
  for (const auto& r : schema_rows(conn, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger'")) {
    triggers[r[0]] = r[1];
  }
  const std::map<std::string, std::string> expected_triggers = {
      {"settings_reject_mcp_credentials_insert", "settings"},
      {"settings_reject_mcp_credentials_update", "settings"},
      {"secrets_require_encryption_insert", "secrets"},
      {"secrets_require_encryption_update", "secrets"},
      {"protect_channel_thread_delete", "threads"},
  };
  EXPECT_EQ(triggers, expected_triggers);

  std::map<std::string, std::string> foreign_keys;
  for (const std::string table : {"channel_source_members", "channel_attachments"}) {
    for (const auto& r : schema_rows(conn, fmt::format("SELECT \"from\", \"table\", \"to\" FROM "
                                                       "pragma_foreign_key_list('{}')",
                                                       table))) {
      foreign_keys[table + "." + r[0]] = r[1] + "." + r[2];
    }
  }
  const std::map<std::string, std::string> expected_foreign_keys = {
      {"channel_source_members.conversation_id", "channel_conversations.id"},
      {"channel_source_members.turn_id", "channel_turns.id"},
      {"channel_attachments.turn_id", "channel_turns.id"},
  };
  EXPECT_EQ(foreign_keys, expected_foreign_keys);
  EXPECT_EQ(schema_text(conn, "SELECT count(*) FROM sqlite_master WHERE sql LIKE '%REFERENCES%'"), "2");

  ASSERT_TRUE(rename_app_migrations(conn));
  EXPECT_EQ(schema_text(conn, "SELECT count(*) FROM _migrations"), "30");
}

// The constraints and triggers that guard the data, exercised through the statements they refuse.
TEST(AppSchema, ConstraintsAndTriggersRefuseBadRows) {
  TempDir dir;
  Connection conn = fresh_connection(dir);
  ASSERT_TRUE(rename_app_migrations(conn));
  ASSERT_TRUE(conn.exec(
      "INSERT INTO threads (id, created_at, last_message_at) VALUES ('chat', 1, 1), ('channel-chat', 1, 1);"
      "INSERT INTO channel_conversations (id, thread_id, platform, account_id, external_id, display_name, "
      "  created_at, last_message_at) VALUES ('conv', 'channel-chat', 'telegram', 'acc', 'ext', 'Ann', 1, 1);"
      "INSERT INTO channel_turns (id, conversation_id, seq, origin, submission_key, text, user_message_id, "
      "  assistant_message_id, status, accepted_at) VALUES ('turn', 'conv', 1, 'remote', 'k', 'hi', 'u1', 'a1', "
      "  'queued', 1);"
      "INSERT INTO scheduled_task_runs (task_id, started_at, status) VALUES ('task', 1, 'running');"));

  struct Case {
    const char* sql;
    const char* error;  // empty: must succeed
  };
  const Case cases[] = {
      {"INSERT INTO settings VALUES ('mcp.custom_servers', '[]', 1)",
       "Custom MCP configuration requires encrypted storage"},
      {"INSERT INTO settings VALUES ('theme', 'dark', 1)", ""},
      {"UPDATE settings SET key = 'mcp.custom_servers' WHERE key = 'theme'",
       "Custom MCP configuration requires encrypted storage"},
      {"INSERT INTO secrets VALUES ('channels.env', 'plain', 1)", "Credential encryption is required"},
      {"INSERT INTO secrets VALUES ('channels.env', 'tavrin-secret:v1:abc', 1)", ""},
      {"UPDATE secrets SET value = 'plain' WHERE key = 'channels.env'", "Credential encryption is required"},
      {"UPDATE secrets SET updated_at = 2 WHERE key = 'channels.env'", ""},
      {"DELETE FROM threads WHERE id = 'channel-chat'", "Messaging conversations cannot be deleted as ordinary chats"},
      {"DELETE FROM threads WHERE id = 'chat'", ""},
      {"INSERT INTO threads (id, created_at, last_message_at, approval_mode_id) VALUES ('x', 1, 1, 'yolo')",
       "CHECK constraint failed: approval_mode_id IN ('ask-for-approval', 'approve-for-me', 'full-access')"},
      {"INSERT INTO channel_turns (id, conversation_id, seq, origin, submission_key, text, user_message_id, "
       "assistant_message_id, status, accepted_at, input_kind) VALUES ('t2', 'conv', 2, 'remote', 'k2', 'x', 'u2', "
       "'a2', 'queued', 1, 'other')",
       "CHECK constraint failed: input_kind IN ('prompt', 'admission_notice')"},
      {"INSERT INTO channel_turns (id, conversation_id, seq, origin, submission_key, text, user_message_id, "
       "assistant_message_id, status, accepted_at) VALUES ('t3', 'conv', 3, 'mobile', 'k3', 'x', 'u3', 'a3', "
       "'queued', 1)",
       "CHECK constraint failed: origin IN ('remote', 'desktop')"},
      {"INSERT INTO channel_deliveries (id, conversation_id, turn_id, message_id, kind, message_order, chunk_index, "
       "platform, account_id, external_id, payload, status, created_at, updated_at) VALUES ('d', 'conv', 'turn', "
       "'a1', 'notice', 1, 0, 'telegram', 'acc', 'ext', 'p', 'pending', 1, 1)",
       "CHECK constraint failed: kind IN ('prompt', 'reply')"},
      {"INSERT INTO channel_conversations (id, thread_id, platform, account_id, external_id, display_name, "
       "created_at, last_message_at) VALUES ('c2', 'channel-c2', 'signal', 'acc', 'ext2', 'Bo', 1, 1)",
       "CHECK constraint failed: platform IN"},
      {"INSERT INTO channel_turns (id, conversation_id, seq, origin, submission_key, text, user_message_id, "
       "assistant_message_id, status, accepted_at) VALUES ('t4', 'conv', 1, 'remote', 'k4', 'x', 'u4', 'a4', "
       "'queued', 1)",
       "UNIQUE constraint failed: channel_turns.conversation_id, channel_turns.seq"},
      {"INSERT INTO channel_attachments (id, turn_id, ordinal, provider_file_id, filename, kind, source_json) "
       "VALUES ('att', 'no-such-turn', 0, 'f', 'a.png', 'image', '{}')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO channel_attachments (id, turn_id, ordinal, provider_file_id, filename, kind, source_json) "
       "VALUES ('att', 'turn', 0, 'f', 'a.png', 'image', '{}')",
       ""},
      {"INSERT INTO scheduled_task_runs (task_id, started_at, status) VALUES ('task', 2, 'deferred')",
       "UNIQUE constraint failed: scheduled_task_runs.task_id"},
      {"INSERT INTO integration_actions VALUES ('a', 'r', 'c', 0, 'p', 'op', "
       "'0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef', 'pending', 'succeeded', 1, 1)",
       "CHECK constraint failed"},
      {"INSERT INTO integration_actions VALUES ('a', 'r', 'c', 0, 'p', 'op', "
       "'0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef', 'approved', 'succeeded', 1, 1)",
       "CHECK constraint failed"},
      {"INSERT INTO integration_actions VALUES ('a', 'r', 'c', 0, 'p', 'op', "
       "'0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef', 'approved', 'cancelled', 1, 2)",
       ""},
  };
  for (const Case& c : cases) {
    Status result = conn.exec(c.sql);
    if (*c.error == '\0') {
      EXPECT_TRUE(result) << c.sql << ": " << result.error().what();
    } else {
      ASSERT_FALSE(result) << c.sql;
      EXPECT_TRUE(result.error().what().starts_with(c.error)) << c.sql << ": " << result.error().what();
    }
  }
  EXPECT_EQ(schema_text(conn, "SELECT input_kind FROM channel_turns WHERE id = 'turn'"), "prompt");
}

TEST(AppSchema, ChannelTablesMigrationIsRepeatable) {
  TempDir dir;
  Connection conn = fresh_connection(dir);
  ASSERT_TRUE(run_migrations(conn, APP_MIGRATIONS.first(27)));
  const std::string before = schema_text(conn, "SELECT group_concat(name || sql) FROM sqlite_master");
  ASSERT_TRUE(conn.exec(APP_MIGRATIONS[26].sql));
  EXPECT_EQ(schema_text(conn, "SELECT group_concat(name || sql) FROM sqlite_master"), before);
}

// ---- Upgrades of databases left by earlier builds ----

struct UpgradeCase {
  const char* name;
  std::size_t level;  // migrations 1..level applied before the seed
  std::string seed;   // rows an earlier build wrote
  std::vector<std::pair<std::string, std::string>> checks;  // query -> its single value afterwards
  bool old_numbering = false;  // 0011..0017 recorded under their names before the renumbering
};

Status build_fixture(Connection& conn, const UpgradeCase& c) {
  if (!c.old_numbering) return run_migrations(conn, APP_MIGRATIONS.first(c.level));
  std::vector<Migration> earlier(APP_MIGRATIONS.begin(), APP_MIGRATIONS.begin() + 7);
  for (const MigrationRename& rename : APP_MIGRATION_RENAMES) {
    for (const Migration& m : APP_MIGRATIONS) {
      if (m.name == rename.new_name) earlier.push_back({rename.old_name, m.sql});
    }
  }
  return run_migrations(conn, earlier);
}

std::string long_prompt() { return std::string(60, 'p') + std::string(40, 'q'); }

std::vector<UpgradeCase> upgrade_cases() {
  return {
      {"0006 drops the dead capture grants", 5,
       "INSERT INTO artifact_grants VALUES ('t', 'a', 'capture.screen', 'granted', 1), "
       "('t', 'a', 'gmail.read', 'granted', 1), ('t', 'a', 'xcapture.x', 'revoked', 1);",
       {{"SELECT group_concat(method) FROM (SELECT method FROM artifact_grants ORDER BY method)",
         "gmail.read,xcapture.x"}}},
      {"0017 maps the legacy policies to approval modes", 16,
       "INSERT INTO threads (id, created_at, last_message_at, approval_policy, sandbox_mode, access_level) VALUES "
       "('t01', 1, 1, 'untrusted', 'workspace-write', NULL), ('t02', 1, 1, 'on-request', 'workspace-write', 'full'),"
       "('t03', 1, 1, 'never', 'danger-full-access', 'ask'), ('t04', 1, 1, NULL, NULL, 'ask'),"
       "('t05', 1, 1, NULL, NULL, 'auto'), ('t06', 1, 1, NULL, NULL, 'full'), ('t07', 1, 1, NULL, NULL, NULL),"
       "('t08', 1, 1, NULL, NULL, 'weird'), ('t09', 1, 1, 'on-request', 'read-only', NULL),"
       "('t10', 1, 1, 'untrusted', NULL, 'ask');",
       {{"SELECT group_concat(id || '=' || ifnull(approval_mode_id, 'NULL'), ' ') FROM (SELECT * FROM threads "
         "ORDER BY id)",
         "t01=ask-for-approval t02=approve-for-me t03=full-access t04=ask-for-approval t05=approve-for-me "
         "t06=full-access t07=approve-for-me t08=NULL t09=NULL t10=NULL"},
        {"SELECT group_concat(name) FROM pragma_table_info('threads') WHERE name IN ('approval_policy', "
         "'sandbox_mode', 'access_level')",
         "access_level"}}},
      {"0019 rebuilds the automation tables and settles duplicate running runs", 18,
       "INSERT INTO scheduled_tasks (id, title, prompt, repeat, timezone, created_at, updated_at) VALUES "
       "('A', '  Daily  ', 'p', 'daily', 'UTC', 1, 2), ('B', '   ', '" + long_prompt() + "', 'weekly', 'UTC', 1, 2);"
       "INSERT INTO scheduled_task_runs (id, task_id, started_at, status, analytics_context) VALUES "
       "(5, 'A', 100, 'running', NULL), (9, 'A', 200, 'running', NULL), (7, 'B', 50, 'ok', NULL),"
       "(11, 'gone', 10, 'error', '{\"trigger\":\"manual\"}'), (12, 'gone', 11, 'error', 'not json'),"
       "(13, 'A', 12, 'ok', '{\"trigger\":\"schedule\"}');",
       {{"SELECT group_concat(id || ':' || status || ':' || ifnull(error, '-') || ':' || ifnull(finished_at, '-'), "
         "' ') FROM (SELECT * FROM scheduled_task_runs ORDER BY id)",
         "5:interrupted:Superseded interrupted run:100 7:ok:-:- 9:running:-:- 11:error:-:- 12:error:-:- 13:ok:-:-"},
        {"SELECT group_concat(id || ':' || task_title || ':' || trigger, ' ') FROM (SELECT * FROM "
         "scheduled_task_runs ORDER BY id)",
         "5:Daily:schedule 7:" + std::string(60, 'p') + ":schedule 9:Daily:schedule 11::manual 12::schedule "
         "13:Daily:schedule"},
        {"SELECT group_concat(id || ':' || execution_policy || ':' || ifnull(workflow_name, '-'), ' ') FROM "
         "(SELECT * FROM scheduled_tasks ORDER BY id)",
         "A:immediate:- B:immediate:-"},
        {"SELECT count(*) FROM sqlite_master WHERE name LIKE '%legacy%'", "0"}}},
      {"0020 records which automation made each chat and when paused tasks were paused", 19,
       "INSERT INTO threads (id, created_at, last_message_at) VALUES ('th1', 1, 1), ('th2', 1, 1), ('th3', 1, 1);"
       "INSERT INTO scheduled_tasks (id, prompt, repeat, timezone, created_at, updated_at, enabled) VALUES "
       "('t1', 'p', 'daily', 'UTC', 1, 10, 1), ('t2', 'p', 'daily', 'UTC', 1, 77, 0);"
       "INSERT INTO scheduled_task_runs (id, task_id, started_at, status, thread_id) VALUES "
       "(1, 't1', 1, 'ok', 'th1'), (2, 't2', 1, 'ok', 'th1'), (3, 't1', 1, 'ok', 'th2');",
       {{"SELECT group_concat(id || '=' || ifnull(scheduled_task_id, 'NULL'), ' ') FROM (SELECT * FROM threads "
         "ORDER BY id)",
         "th1=t2 th2=t1 th3=NULL"},
        {"SELECT group_concat(id || '=' || ifnull(paused_at, 'NULL'), ' ') FROM (SELECT * FROM scheduled_tasks "
         "ORDER BY id)",
         "t1=NULL t2=77"}}},
      {"0021 fills the provenance of chats whose runs came after 0020", 20,
       "INSERT INTO threads (id, created_at, last_message_at, scheduled_task_id) VALUES ('th4', 1, 1, NULL),"
       "('th5', 1, 1, 'keep');"
       "INSERT INTO scheduled_task_runs (id, task_id, started_at, status, thread_id) VALUES "
       "(1, 'late', 1, 'ok', 'th4'), (2, 'other', 1, 'ok', 'th5');",
       {{"SELECT group_concat(id || '=' || scheduled_task_id, ' ') FROM (SELECT * FROM threads ORDER BY id)",
         "th4=late th5=keep"}}},
      {"0024 snapshots where each run delivered", 23,
       "INSERT INTO scheduled_task_runs (id, task_id, started_at, status, thread_id, summary) VALUES "
       "(1, 't', 1, 'ok', 'th', 'Sent to Telegram'), (2, 't', 2, 'ok', 'th', 'Done'), (3, 't', 3, 'ok', NULL, NULL);",
       {{"SELECT group_concat(id || '=' || ifnull(delivery, 'NULL'), ' ') FROM (SELECT * FROM scheduled_task_runs "
         "ORDER BY id)",
         "1=telegram 2=new_chat 3=NULL"}}},
      {"0025 moves the custom MCP servers setting into secrets", 24,
       "INSERT INTO settings VALUES ('mcp.custom_servers', '[{\"name\":\"x\"}]', 5), ('theme', 'dark', 6);",
       {{"SELECT key || '=' || value || '@' || updated_at FROM secrets", "mcp.custom_servers=[{\"name\":\"x\"}]@5"},
        {"SELECT group_concat(key) FROM settings", "theme"},
        {"SELECT count(*) FROM secret_encryption", "0"}}},
      {"0025 keeps both copies when settings and secrets both hold the servers", 24,
       "INSERT INTO settings VALUES ('mcp.custom_servers', 'from-settings', 5);"
       "INSERT INTO secrets VALUES ('mcp.custom_servers', 'tavrin-secret:v1:sealed', 6);",
       {{"SELECT group_concat(key || '=' || value || '@' || updated_at, ' ') FROM (SELECT * FROM secrets ORDER BY "
         "key)",
         "mcp.custom_servers=tavrin-secret:v1:sealed@6 mcp.custom_servers.legacy=from-settings@5"},
        {"SELECT count(*) FROM settings", "0"},
        {"SELECT count(*) FROM _migrations", "30"}}},
      {"0026 renames the on-device models in usage rows", 25,
       "INSERT INTO requests (id, backend, model, routing_method, input_tokens, output_tokens, latency_ms, "
       "resolved_model) VALUES (1, 'local', 'm', 'r', 1, 1, 1, 'gemma4:e4b'),"
       "(2, 'local', 'm', 'r', 1, 1, 1, 'mlx-community/gemma-4-26b-a4b-it-4bit'),"
       "(3, 'local', 'm', 'r', 1, 1, 1, 'gemma'), (4, 'cloud', 'm', 'r', 1, 1, 1, 'gemma4:e4b'),"
       "(5, 'local', 'm', 'r', 1, 1, 1, 'mlx-community/gemma-4-e4b-it-4bit'), (6, 'local', 'm', 'r', 1, 1, 1, "
       "'gemma4:26b');",
       {{"SELECT group_concat(id || '=' || resolved_model, ' ') FROM (SELECT * FROM requests ORDER BY id)",
         "1=gemma-4-e4b 2=gemma-4-26b-a4b 3=gemma 4=gemma4:e4b 5=gemma-4-e4b 6=gemma-4-26b-a4b"}}},
      {"0029 restores the chat rows of messaging conversations", 28,
       "INSERT INTO threads (id, title, created_at, last_message_at) VALUES ('ch3', 'Own title', 3, 3);"
       "INSERT INTO codex_threads VALUES ('ch2', 'uuid', 1, 1);"
       "INSERT INTO channel_conversations (id, thread_id, platform, account_id, external_id, display_name, "
       "created_at, last_message_at) VALUES ('c1', 'ch1', 'telegram', 'a', 'e1', 'Ann', 10, 20),"
       "('c2', 'ch2', 'slack', 'a', 'e2', 'Bob', 11, 21), ('c3', 'ch3', 'discord', 'a', 'e3', 'Cy', 12, 22),"
       "('c4', 'ch4', 'whatsapp', 'a', 'e4', 'Di', 13, 23);"
       "INSERT INTO channel_messages VALUES ('ch1', 1, 'm1', 'x', 1, '{}'), ('ch1', 2, 'm2', 'x', 2, '{}'),"
       "('ch2', 1, 'm3', 'x', 3, '{}');",
       {{"SELECT group_concat(id || ':' || context_reset, ' ') FROM (SELECT * FROM channel_conversations ORDER BY "
         "id)",
         "c1:1 c2:0 c3:0 c4:0"},
        {"SELECT group_concat(id || ':' || agent_id || ':' || title || ':' || created_at || ':' || last_message_at || "
         "':' || approval_mode_id || ':' || content_revision || ':' || last_read_revision, ' ') FROM (SELECT * FROM "
         "threads ORDER BY id)",
         "ch1:default:Ann:10:20:approve-for-me:2:0 ch2:default:Bob:11:21:approve-for-me:1:0 "
         "ch4:default:Di:13:23:approve-for-me:0:0"},
        {"SELECT title || ':' || ifnull(agent_id, 'NULL') FROM threads WHERE id = 'ch3'", "Own title:NULL"}}},
      {"renumbered migrations are re-keyed, not run again", 14,
       "UPDATE _migrations SET applied_at = '2020-01-01 00:00:00' WHERE name BETWEEN '0008' AND '0015';"
       "INSERT INTO threads (id, created_at, last_message_at, access_level) VALUES ('t', 1, 1, 'full');",
       {{"SELECT group_concat(name, ' ') FROM (SELECT name FROM _migrations WHERE applied_at = '2020-01-01 "
         "00:00:00' ORDER BY name)",
         "0011_codex_threads.sql 0012_thread_codex_policies.sql 0013_secrets.sql 0014_drop_harness_sessions.sql "
         "0015_settings.sql 0016_pending_chat_turns.sql 0017_approval_mode.sql"},
        {"SELECT count(*) FROM _migrations", "30"},
        {"SELECT count(*) FROM _migrations WHERE name IN ('0008_codex_threads.sql', '0014_approval_mode.sql')", "0"},
        {"SELECT group_concat(name) FROM pragma_table_info('analytics_outbox') WHERE name = 'context'", "context"},
        {"SELECT group_concat(name) FROM pragma_table_info('integration_connections') WHERE name = 'region'",
         "region"},
        // Had 0017 run a second time, its ALTER TABLE would have failed the upgrade.
        {"SELECT approval_mode_id FROM threads", "approve-for-me"}},
       true},
  };
}

TEST(AppSchemaUpgrade, EarlierSchemasUpgradeWithTheirData) {
  for (const UpgradeCase& c : upgrade_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Connection conn = fresh_connection(dir);
    ASSERT_TRUE(build_fixture(conn, c));
    Status seeded = conn.exec(c.seed);
    ASSERT_TRUE(seeded) << seeded.error().what();
    Status upgraded = rename_app_migrations(conn);
    ASSERT_TRUE(upgraded) << upgraded.error().what();
    EXPECT_EQ(schema_text(conn, "SELECT count(*) FROM _migrations"), "30");
    for (const auto& [query, expected] : c.checks) EXPECT_EQ(schema_text(conn, query), expected) << query;
  }
}

}  // namespace
}  // namespace tavrin::database::app
