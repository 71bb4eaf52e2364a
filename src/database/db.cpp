#include "database/db.hpp"

#include <array>
#include <string>

#include "database/app/migrations.hpp"
#include "database/connection.hpp"

namespace tavrin::database {
namespace migration_runner {

constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS _migrations (name        TEXT PRIMARY KEY,applied_at  TEXT NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP)";
constexpr std::string_view kIsRecorded = "SELECT EXISTS(SELECT 1 FROM _migrations WHERE name = ?1)";
constexpr std::string_view kRecord = "INSERT INTO _migrations (name) VALUES (?1)";
constexpr std::string_view kMoveRecord =
    "INSERT INTO _migrations (name, applied_at) SELECT ?2, applied_at FROM _migrations WHERE name=?1 "
    "ON CONFLICT(name) DO NOTHING";
constexpr std::string_view kDeleteRecord = "DELETE FROM _migrations WHERE name=?1";

constexpr std::array<MigrationRename, 7> kAppMigrationRenames{{
    {"0008_codex_threads.sql", "0011_codex_threads.sql"},
    {"0009_thread_codex_policies.sql", "0012_thread_codex_policies.sql"},
    {"0010_secrets.sql", "0013_secrets.sql"},
    {"0011_drop_harness_sessions.sql", "0014_drop_harness_sessions.sql"},
    {"0012_settings.sql", "0015_settings.sql"},
    {"0013_pending_chat_turns.sql", "0016_pending_chat_turns.sql"},
    {"0014_approval_mode.sql", "0017_approval_mode.sql"},
}};

Result<bool> is_recorded(Connection& conn, std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare(kIsRecorded));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, name));
  TAVRIN_ASSIGN_OR_RETURN(auto exists, stmt.query_int64());
  return exists != 0;
}

Status run_with_name(Connection& conn, std::string_view sql, std::string_view first, std::string_view second = {}) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, first));
  if (!second.empty()) TAVRIN_RETURN_IF_ERROR(stmt.bind(2, second));
  return stmt.run();
}

void rollback_if_open(Connection& conn) {
  if (!conn.autocommit()) ignore_error(conn.exec("ROLLBACK"), "the error that led here is the one reported");
}

// "COMMIT"; a commit that leaves the transaction open is rolled back, and its error is what counts.
Status commit(Connection& conn) {
  auto committed = conn.exec("COMMIT");
  rollback_if_open(conn);
  return committed;
}

bool is_blank(std::string_view sql) { return sql.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Applies one migration unless it is recorded. The write lock is taken before the name is checked
// again, so a second process that applied it meanwhile is seen here instead of failing this open on a
// duplicate table or record.
Status apply_one(Connection& conn, const Migration& migration) {
  TAVRIN_ASSIGN_OR_RETURN(bool recorded, is_recorded(conn, migration.name));
  if (recorded) return {};
  // A list entry without SQL would be recorded as applied and never run once its SQL exists.
  if (is_blank(migration.sql)) return fail("migration " + std::string(migration.name) + " has no SQL");

  TAVRIN_RETURN_IF_ERROR(conn.exec("BEGIN IMMEDIATE"));
  RollbackGuard guard(conn);
  auto body = [&]() -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(bool now_recorded, is_recorded(conn, migration.name));
    if (now_recorded) return false;
    TAVRIN_RETURN_IF_ERROR(conn.exec(migration.sql));
    TAVRIN_RETURN_IF_ERROR(run_with_name(conn, kRecord, migration.name));
    return true;
  };
  auto applied = body();
  if (!applied) {
    rollback_if_open(conn);
    return std::unexpected(std::move(applied).error());
  }
  return commit(conn);
}

}  // namespace migration_runner

const std::span<const MigrationRename> APP_MIGRATION_RENAMES{migration_runner::kAppMigrationRenames};

Status run_migrations(Connection& conn, std::span<const Migration> migrations) {
  TAVRIN_RETURN_IF_ERROR(conn.exec(migration_runner::kCreateMigrationsTable));
  for (const Migration& migration : migrations) {
    TAVRIN_RETURN_IF_ERROR(migration_runner::apply_one(conn, migration));
  }
  return {};
}

Status rename_app_migrations(Connection& conn) {
  using namespace migration_runner;
  TAVRIN_RETURN_IF_ERROR(run_migrations(conn, {}));
  TAVRIN_RETURN_IF_ERROR(conn.exec("BEGIN IMMEDIATE"));
  RollbackGuard guard(conn);
  for (const MigrationRename& rename : APP_MIGRATION_RENAMES) {
    auto moved = run_with_name(conn, kMoveRecord, rename.old_name, rename.new_name);
    if (moved) moved = run_with_name(conn, kDeleteRecord, rename.old_name);
    if (!moved) {
      rollback_if_open(conn);
      return moved;
    }
  }
  TAVRIN_RETURN_IF_ERROR(commit(conn));
  return run_migrations(conn, app::APP_MIGRATIONS);
}

}  // namespace tavrin::database
