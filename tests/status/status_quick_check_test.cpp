// The status report's quick check of an encrypted database: read through the codec with the database's
// own key, never as a plain file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "database/encrypted_test_support.hpp"
#include "database/recall/timeline_db.hpp"
#include "status/local_probes.hpp"

namespace tavrin::status {
namespace {

using Check = SqliteCheckOutcome::Kind;
using QuickCheck = database::testing::EncryptedTest;

TEST_F(QuickCheck, ReadsTheEncryptedDatabaseWithItsKey) {
  const auto path = db_path();
  {
    auto db = open(path);
    ASSERT_TRUE(db) << db.error().what();
    ASSERT_TRUE(database::testing::on(*db, [](database::Connection& c) { return c.exec("CREATE TABLE t (v); INSERT INTO t VALUES (1);"); }));
  }
  const SqliteCheckOutcome checked = sqlite_quick_check(path);
  EXPECT_EQ(checked.kind, Check::passed) << checked.failure;

  // Damaged pages fail the check with SQLite's own words, without leaving the file changed.
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096 + 100);
    file << std::string(200, 'x');
  }
  const SqliteCheckOutcome damaged = sqlite_quick_check(path);
  EXPECT_EQ(damaged.kind, Check::failed);
  EXPECT_FALSE(damaged.failure.empty());
  const StatusItem item = sqlite_check_item("app-db", "Application database", damaged);
  EXPECT_EQ(item.detail_code, "sqlite_check_failed");
  EXPECT_EQ(item.fix, FixAction::open_logs()) << "a failed check points to the log";
  EXPECT_EQ(item.visibility, Visibility::diagnostic);
}

// The Time machine's database, with its full-text tables, checked while its own connection has it open.
TEST_F(QuickCheck, TheOpenTimelineDatabasePassesWithItsFullTextTables) {
  const auto dir = data_root() / "profiles" / "u1" / "timeline" / "data" / ".db";
  auto db = run_current_thread(database::recall::open_timeline_database_in(dir));
  ASSERT_TRUE(db) << db.error().what();
  ASSERT_TRUE(database::testing::on(*db, [](database::Connection& c) {
    return c.exec("INSERT INTO frames (id, timestamp, app_name, window_name, full_text) VALUES "
                  "(1, '2026-01-05 09:00:00+00:00', 'Mousepad', 'notes', 'quarterly plan')");
  }));
  const SqliteCheckOutcome checked = sqlite_quick_check(dir / "timeline.sqlite");
  EXPECT_TRUE(checked.kind == Check::passed || checked.kind == Check::limited) << checked.failure;
}

TEST_F(QuickCheck, ADatabaseAnotherConnectionHoldsIsSkippedAsBusy) {
  const auto path = db_path().parent_path() / "held.sqlite";
  std::filesystem::create_directories(path.parent_path());
  auto holder = database::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(holder) << holder.error().what();
  ASSERT_TRUE(holder->exec("CREATE TABLE t (v); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);"));
  const SqliteCheckOutcome checked = sqlite_quick_check(path);
  EXPECT_EQ(checked.kind, Check::busy) << checked.failure;
  EXPECT_EQ(sqlite_check_item("app-db", "Application database", checked).detail_code, "sqlite_busy_skipped");
  ASSERT_TRUE(holder->exec("ROLLBACK;"));
  EXPECT_EQ(sqlite_quick_check(path).kind, Check::passed) << "let go, the same file passes";
}

// Only SQLite's own busy and locked results are a busy database, not a failure whose text says "busy".
TEST_F(QuickCheck, AFailureThatNamesBusyIsAFailure) {
  const auto path = db_path().parent_path() / "busy" / "app.sqlite";
  std::filesystem::create_directories(path.parent_path());
  {
    auto created = database::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(created) << created.error().what();
    ASSERT_TRUE(created->exec("CREATE TABLE t (v);"));
  }
  // The lock file beside it is a link, which is refused with its path.
  std::filesystem::create_symlink("elsewhere", path.string() + ".encryption.lock");
  const SqliteCheckOutcome checked = sqlite_quick_check(path);
  EXPECT_EQ(checked.kind, Check::failed);
  EXPECT_NE(checked.failure.find(path.parent_path().string()), std::string::npos) << checked.failure;
}

TEST(QuickCheckVerdict, OnlyAnUnvalidatedFullTextIndexIsLimited) {
  const std::string unvalidated =
      "unable to validate the inverted index for FTS5 table main.frames_fts: attempt to write a readonly database";
  struct Case {
    std::vector<std::string> rows;
    Check kind;
    std::string failure;
  } cases[] = {
      {{"ok"}, Check::passed, ""},
      {{unvalidated, unvalidated}, Check::limited, ""},
      {{}, Check::failed, "PRAGMA quick_check returned no rows"},
      // A damaged index, or a damaged row of a table whose name says full-text, is damage.
      {{"malformed inverted index for FTS5 table main.frames_fts"}, Check::failed,
       "malformed inverted index for FTS5 table main.frames_fts"},
      {{"NULL value in frames_fts_config.k"}, Check::failed, "NULL value in frames_fts_config.k"},
      {{unvalidated, "Tree 4 page 9: btreeInitPage() returns error code 11"}, Check::failed,
       unvalidated + "; Tree 4 page 9: btreeInitPage() returns error code 11"},
  };
  for (const Case& c : cases) {
    const SqliteCheckOutcome verdict = quick_check_verdict(c.rows);
    EXPECT_EQ(verdict.kind, c.kind) << c.failure;
    EXPECT_EQ(verdict.failure, c.failure);
  }
}

TEST(QuickCheckRows, AreTheResultRowsAsTextInOrder) {
  auto conn = database::Connection::open(std::string(":memory:"));
  ASSERT_TRUE(conn) << conn.error().what();
  auto rows = collect_quick_check_rows(*conn);
  ASSERT_TRUE(rows) << rows.error().what();
  EXPECT_EQ(*rows, std::vector<std::string>{"ok"});
}

TEST_F(QuickCheck, AMissingDatabaseIsNamedByItsPath) {
  const auto absent = db_path().parent_path() / "absent.sqlite";
  const SqliteCheckOutcome checked = sqlite_quick_check(absent);
  EXPECT_EQ(checked.kind, Check::failed);
  EXPECT_EQ(checked.failure, "database not found at " + absent.string());
  EXPECT_FALSE(std::filesystem::exists(absent)) << "the check creates nothing";
}

}  // namespace
}  // namespace tavrin::status
