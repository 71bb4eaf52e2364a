#include "database/db.hpp"

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/app/migrations.hpp"
#include "database/connection.hpp"
#include "database/db_test_support.hpp"
#include "database/recall/migrations.hpp"

namespace tavrin::database {
namespace {

using testing::TempDir;

Connection open_file(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  EXPECT_TRUE(conn) << conn.error().what();
  return std::move(*conn);
}

std::string text_of(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return "error: " + stmt.error().what();
  auto row = stmt->step();
  if (!row || !*row) return "error: no row";
  if (stmt->column_type(0) == ColumnType::Integer) return std::to_string(stmt->get_int64(0).value_or(-1));
  return stmt->get_optional_text(0).value_or(std::nullopt).value_or("NULL");
}

std::string recorded_names(Connection& conn) {
  return text_of(conn, "SELECT ifnull(group_concat(name, ','), '') FROM (SELECT name FROM _migrations ORDER BY rowid)");
}

TEST(RunMigrations, AppliesUnrecordedEntriesInListOrderOnce) {
  TempDir dir;
  Connection conn = open_file(dir / "a.sqlite");
  // Out of numeric order on purpose: the list's order is the order of application.
  const std::vector<Migration> list = {
      {"0002_log.sql", "CREATE TABLE log (id INTEGER PRIMARY KEY AUTOINCREMENT, entry TEXT);"},
      {"0001_first.sql", "-- a comment\nINSERT INTO log (entry) VALUES ('first');;\n"},
      {"0003_second.sql", "INSERT INTO log (entry) VALUES ('second'); PRAGMA user_version;"},
  };
  ASSERT_TRUE(run_migrations(conn, list));
  EXPECT_EQ(recorded_names(conn), "0002_log.sql,0001_first.sql,0003_second.sql");
  EXPECT_EQ(text_of(conn, "SELECT group_concat(entry, ',') FROM log"), "first,second");
  EXPECT_EQ(text_of(conn, "SELECT count(*) = 3 AND min(applied_at) LIKE '____-__-__ __:__:__' FROM _migrations"), "1");

  ASSERT_TRUE(run_migrations(conn, list));
  EXPECT_EQ(text_of(conn, "SELECT count(*) FROM log"), "2");
  EXPECT_EQ(text_of(conn, "SELECT count(*) FROM _migrations"), "3");
}

TEST(RunMigrations, EmptyListOnlyCreatesTheRecordTable) {
  TempDir dir;
  Connection conn = open_file(dir / "a.sqlite");
  ASSERT_TRUE(run_migrations(conn, {}));
  EXPECT_EQ(text_of(conn, "SELECT group_concat(name) FROM sqlite_master"), "_migrations,sqlite_autoindex__migrations_1");
  EXPECT_EQ(recorded_names(conn), "");
}

TEST(RunMigrations, FailingMigrationLeavesNothingAndStopsTheList) {
  TempDir dir;
  Connection conn = open_file(dir / "a.sqlite");
  const std::vector<Migration> list = {
      {"0001_ok.sql", "CREATE TABLE kept (x);"},
      {"0002_broken.sql", "CREATE TABLE partial (x); INSERT INTO partial VALUES (1); INSERT INTO missing VALUES (1);"},
      {"0003_after.sql", "CREATE TABLE after (x);"},
  };
  Status result = run_migrations(conn, list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), "no such table: missing");
  EXPECT_EQ(recorded_names(conn), "0001_ok.sql");
  EXPECT_EQ(text_of(conn, "SELECT group_concat(name) FROM sqlite_master WHERE name IN ('kept', 'partial', 'after')"),
            "kept");
  EXPECT_TRUE(conn.autocommit());
}

// A list whose SQL has not been written yet must not get its names recorded as applied.
TEST(RunMigrations, RefusesAnEntryWithoutSql) {
  TempDir dir;
  Connection conn = open_file(dir / "a.sqlite");
  const std::vector<Migration> list = {{"0001_ok.sql", "CREATE TABLE kept (x);"}, {"0002_later.sql", ""}};
  Status result = run_migrations(conn, list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), "migration 0002_later.sql has no SQL");
  EXPECT_EQ(recorded_names(conn), "0001_ok.sql");

  EXPECT_EQ(recall::TIMELINE_MIGRATIONS.size(), 6u);
  EXPECT_EQ(recall::timeline_reindex_migration_name(), std::string("reindex-sqlite-") + sqlite3_libversion());
}

struct CommitOnBusy {
  Connection* holder = nullptr;
  int calls = 0;
};

int commit_holder_when_busy(void* arg, int /*attempt*/) {
  auto* state = static_cast<CommitOnBusy*>(arg);
  if (state->calls++ == 0) (void)state->holder->exec("COMMIT");
  return state->calls < 50;
}

// Another process applies a migration while this one opens the file: this run finds it unrecorded,
// waits for the write lock, and must then see the other's record instead of failing.
TEST(RunMigrations, MigrationAppliedByAnotherConnectionMeanwhileIsSkipped) {
  TempDir dir;
  const std::vector<Migration> list = {{"0001_t.sql", "CREATE TABLE t (x); INSERT INTO t VALUES (1);"}};
  Connection other = open_file(dir / "a.sqlite");
  ASSERT_TRUE(other.exec("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(run_migrations(other, {}));
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(other.exec(list[0].sql));
  ASSERT_TRUE(other.exec("INSERT INTO _migrations (name) VALUES ('0001_t.sql')"));

  Connection conn = open_file(dir / "a.sqlite");
  // Deterministic interleaving: the other connection commits the moment this one has to wait.
  CommitOnBusy busy{&other};
  sqlite3_busy_handler(conn.raw(), &commit_holder_when_busy, &busy);
  Status result = run_migrations(conn, list);
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_GE(busy.calls, 1);
  EXPECT_EQ(text_of(conn, "SELECT count(*) FROM t"), "1");
  EXPECT_EQ(recorded_names(conn), "0001_t.sql");
  EXPECT_TRUE(conn.autocommit());
}

// Records every app migration as applied, so rename_app_migrations runs no SQL and only the re-key shows.
void record_all_app_migrations(Connection& conn) {
  ASSERT_TRUE(run_migrations(conn, {}));
  for (const Migration& m : app::APP_MIGRATIONS) {
    auto stmt = conn.prepare("INSERT INTO _migrations (name, applied_at) VALUES (?1, '2024-05-05 05:05:05')");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, m.name));
    ASSERT_TRUE(stmt->run());
  }
}

TEST(RenameAppMigrations, MovesOldRecordsKeepingTheirTimeAndNeverOverwritesANewOne) {
  TempDir dir;
  Connection conn = open_file(dir / "a.sqlite");
  record_all_app_migrations(conn);
  ASSERT_TRUE(conn.exec("DELETE FROM _migrations WHERE name = '0011_codex_threads.sql';"
                        "INSERT INTO _migrations VALUES ('0008_codex_threads.sql', '2023-01-01 00:00:00');"
                        "INSERT INTO _migrations VALUES ('0010_secrets.sql', '2023-02-02 00:00:00');"));
  ASSERT_TRUE(rename_app_migrations(conn));
  EXPECT_EQ(text_of(conn, "SELECT applied_at FROM _migrations WHERE name = '0011_codex_threads.sql'"),
            "2023-01-01 00:00:00");
  EXPECT_EQ(text_of(conn, "SELECT applied_at FROM _migrations WHERE name = '0013_secrets.sql'"),
            "2024-05-05 05:05:05");
  EXPECT_EQ(text_of(conn, "SELECT count(*) FROM _migrations WHERE name IN ('0008_codex_threads.sql', '0010_secrets.sql')"),
            "0");
  EXPECT_EQ(text_of(conn, "SELECT count(*) FROM _migrations"), "30");
}

// A re-key that fails halfway must not leave some records moved: the next open would then run the
// moved-back migrations' ALTER TABLEs a second time.
TEST(RenameAppMigrations, AFailedMoveLeavesTheRecordsAsTheyWereAndRunsNoMigration) {
  TempDir dir;
  Connection conn = open_file(dir / "a.sqlite");
  ASSERT_TRUE(run_migrations(conn, {}));
  ASSERT_TRUE(conn.exec("INSERT INTO _migrations VALUES ('0008_codex_threads.sql', '2023-01-01 00:00:00');"
                        "INSERT INTO _migrations VALUES ('0012_settings.sql', '2023-05-05 00:00:00');"
                        "CREATE TRIGGER refuse_settings_move BEFORE DELETE ON _migrations "
                        "WHEN OLD.name = '0012_settings.sql' BEGIN SELECT RAISE(ABORT, 'move refused'); END;"));
  Status result = rename_app_migrations(conn);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), "move refused");
  EXPECT_EQ(recorded_names(conn), "0008_codex_threads.sql,0012_settings.sql");
  EXPECT_EQ(text_of(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'threads'"), "0");
  EXPECT_TRUE(conn.autocommit());
}

}  // namespace
}  // namespace tavrin::database
