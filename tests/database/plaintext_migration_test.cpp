#include "database/encrypted/plaintext_migration.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "database/encrypted/encrypted_database_error.hpp"
#include "database/encrypted/key_files.hpp"
#include "encrypted_test_support.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::database::encrypted {
namespace plaintext_migration_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EncryptedTest;
using testing::on;

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".encrypted-db-")) names.push_back(name);
  }
  return names;
}

// A plaintext database with a user version, FTS5, vec0 and AUTOINCREMENT.
void make_legacy_database(const fs::path& path) {
  fs::create_directories(path.parent_path());
  auto conn = Connection::open(path).value();
  ASSERT_TRUE(conn.exec(
      "PRAGMA journal_mode=WAL;"
      "PRAGMA user_version=17;"
      "CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL);"
      "CREATE INDEX notes_body ON notes(body);"
      "CREATE VIRTUAL TABLE notes_fts USING fts5(body);"
      "CREATE VIRTUAL TABLE embeddings USING vec0(v float[2]);"
      "INSERT INTO notes(body) VALUES ('alpha'), ('bravo'), ('charlie');"
      "DELETE FROM notes WHERE body = 'charlie';"
      "INSERT INTO notes_fts(body) SELECT body FROM notes;"
      "INSERT INTO embeddings(rowid, v) VALUES (1, '[0,1]'), (2, '[1,0]');"));
}

using PlaintextMigrationTest = EncryptedTest;

TEST_F(PlaintextMigrationTest, LegacyDatabaseComesOutEncryptedWithEverything) {
  fs::path path = db_path();
  make_legacy_database(path);
  ASSERT_TRUE(is_plaintext_sqlite_file(path).value());

  auto db = open(path);
  ASSERT_TRUE(db) << db.error().what();
  EXPECT_EQ(events(), (std::vector<std::string>{"migrated:success", "opened:success"}));
  EXPECT_FALSE(is_plaintext_sqlite_file(path).value());
  EXPECT_EQ(file_bytes(path).find("bravo"), std::string::npos);
  EXPECT_TRUE(fs::exists(key_file_path(path)));
  EXPECT_EQ(file_bytes(marker_file_path(path)), "SQLCipher 1\n");
  EXPECT_TRUE(leftovers(path.parent_path()).empty());

  auto check = on(*db, [](Connection& c) -> Result<std::string> {
    TAVRIN_ASSIGN_OR_RETURN(auto version, c.query_int64("PRAGMA user_version"));
    TAVRIN_ASSIGN_OR_RETURN(auto notes, c.query_text("SELECT group_concat(id || '=' || body) FROM notes"));
    TAVRIN_ASSIGN_OR_RETURN(auto seq, c.query_int64("SELECT seq FROM sqlite_sequence WHERE name = 'notes'"));
    TAVRIN_ASSIGN_OR_RETURN(auto fts, c.query_text("SELECT body FROM notes_fts WHERE notes_fts MATCH 'bravo'"));
    TAVRIN_ASSIGN_OR_RETURN(auto near, c.query_int64("SELECT rowid FROM embeddings WHERE v MATCH '[0.9,0.1]' AND k = 1"));
    TAVRIN_ASSIGN_OR_RETURN(auto integrity, c.query_text("PRAGMA integrity_check"));
    // AUTOINCREMENT continues after the highest id ever used (3), not after the highest present.
    TAVRIN_RETURN_IF_ERROR(c.exec("INSERT INTO notes(body) VALUES ('delta')"));
    return fmt::format("{}|{}|{}|{}|{}|{}|{}", version, notes, seq, fts, near, integrity, c.last_insert_rowid());
  });
  ASSERT_TRUE(check) << check.error().what();
  EXPECT_EQ(*check, "17|1=alpha,2=bravo|3|bravo|2|ok|4");

  // Later opens find key, marker and encrypted file: no second migration.
  ASSERT_TRUE(db->close());
  clear_events();
  ASSERT_TRUE(open(path));
  EXPECT_EQ(events(), std::vector<std::string>{"opened:success"});
}

TEST_F(PlaintextMigrationTest, BusyReaderDefersTheMigrationWithBackOff) {
  fs::path path = db_path("timeline.sqlite");
  make_legacy_database(path);
  std::string before = file_bytes(path);

  // Another program holds the file open in WAL mode.
  auto reader = Connection::open(path).value();
  ASSERT_EQ(reader.query_text("PRAGMA journal_mode").value(), "wal");
  ASSERT_TRUE(reader.query_int64("SELECT count(*) FROM notes"));

  auto first = open(path);
  ASSERT_FALSE(first);
  EXPECT_EQ(encrypted_database_error_kind(first.error()), EncryptedDatabaseError::Migration);
  EXPECT_EQ(first.error().what(),
            "Database encryption migration failed; data preserved: Close other database readers before upgrading");
  EXPECT_EQ(events(), std::vector<std::string>{"migrated:failure"});
  EXPECT_EQ(outcomes_[0]["store"], "timeline");
  EXPECT_EQ(outcomes_[0]["failure_type"], "io");
  EXPECT_TRUE(fs::exists(key_file_path(path)));  // kept for the next attempt
  EXPECT_TRUE(leftovers(path.parent_path()).empty());
  EXPECT_TRUE(is_plaintext_sqlite_file(path).value());

  // Ten seconds later: not yet, and nothing reported.
  clear_events();
  advance(10s);
  auto waiting = open(path);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().what(),
            "Database encryption migration failed; data preserved: Waiting to retry a failed migration");
  EXPECT_TRUE(events().empty());

  // Thirty seconds after the failure, with the reader gone: tried again, with the same key.
  std::string key_before = file_bytes(key_file_path(path));
  reader = Connection();
  advance(20s);
  auto db = open(path);
  ASSERT_TRUE(db) << db.error().what();
  EXPECT_EQ(events(), (std::vector<std::string>{"migrated:success", "opened:success"}));
  EXPECT_EQ(file_bytes(key_file_path(path)), key_before);
  EXPECT_EQ(on(*db, [](Connection& c) { return c.query_text("SELECT group_concat(body) FROM notes"); }).value(),
            "alpha,bravo");
  EXPECT_EQ(keys_.migration_retries()->entry(path), std::nullopt);
}

TEST_F(PlaintextMigrationTest, RetryDelaysGrowThenStayAtTenMinutes) {
  MigrationRetryTable& table = *keys_.migration_retries();
  fs::path path = db_path();
  std::vector<long> delays;
  for (int failure = 0; failure < 7; ++failure) {
    auto before = clock_->monotonic_now();
    table.record_migration_attempt(path, false);
    auto entry = table.entry(path).value();
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(entry.next_attempt - before).count());
    EXPECT_EQ(entry.failed_attempts, static_cast<std::uint32_t>(failure + 1));
    EXPECT_FALSE(table.attempt_allowed(path));
  }
  EXPECT_EQ(delays, (std::vector<long>{30, 60, 120, 240, 480, 600, 600}));
  // Paths compare by component: the same file written differently is the same entry.
  EXPECT_TRUE(table.entry(fs::path(path.parent_path().string() + "//" + path.filename().string())).has_value());
  table.record_migration_attempt(path, true);
  EXPECT_EQ(table.entry(path), std::nullopt);
  EXPECT_TRUE(table.attempt_allowed(path));
}

TEST_F(PlaintextMigrationTest, DamagedLegacyFileIsLeftAsItIs) {
  fs::path path = db_path("memory.sqlite");
  fs::create_directories(path.parent_path());
  {
    auto conn = Connection::open(path).value();
    ASSERT_TRUE(conn.exec("CREATE TABLE t (a TEXT); CREATE INDEX t_a ON t(a);"));
    ASSERT_TRUE(conn.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                          "INSERT INTO t SELECT printf('row-%05d', i) FROM n;"));
  }
  // Scribble over the middle of the index's pages; the header stays a valid SQLite header.
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 6 + 100);
    std::string junk(3000, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  std::string before = file_bytes(path);
  auto db = open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(encrypted_database_error_kind(db.error()), EncryptedDatabaseError::Migration);
  EXPECT_TRUE(has_migration_check_error(db.error())) << db.error().what();
  EXPECT_NE(db.error().what().find("Legacy SQLite database is corrupt"), std::string::npos) << db.error().what();
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_EQ(events(), std::vector<std::string>{"migrated:failure"});
  EXPECT_EQ(outcomes_[0]["failure_type"], "verify_failed");
}

TEST_F(PlaintextMigrationTest, CopiesAbandonedByACrashGoAtTheNextAttemptAndARunningOneStays) {
  fs::path path = db_path();
  make_legacy_database(path);
  const fs::path folder = path.parent_path();
  auto plant = [&](const std::string& name) { std::ofstream(folder / name) << "partial export"; };
  // A crash between the export and the rename: a copy and its journal; a journal whose copy went already.
  plant(".encrypted-db-Ab3dE9");
  plant(".encrypted-db-Ab3dE9-journal");
  plant(".encrypted-db-Zz9yY8-journal");
  // Another database's migration still running in the same folder: its copy is locked.
  plant(".encrypted-db-Live01");
  plant(".encrypted-db-Live01-journal");
  platform::UniqueFd running(::open((folder / ".encrypted-db-Live01").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(running.get(), LOCK_EX | LOCK_NB), 0);
  // Names that are not a copy's.
  plant(".encrypted-db-Ab3dE");
  plant(".encrypted-db-Ab3d_9");
  plant(".encrypted-db-toolong7");
  fs::create_directory(folder / ".encrypted-db-Dir001");

  auto db = open(path);
  ASSERT_TRUE(db) << db.error().what();
  EXPECT_FALSE(is_plaintext_sqlite_file(path).value());
  std::vector<std::string> left = leftovers(folder);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".encrypted-db-Ab3dE", ".encrypted-db-Ab3d_9", ".encrypted-db-Dir001",
                                            ".encrypted-db-Live01", ".encrypted-db-Live01-journal",
                                            ".encrypted-db-toolong7"}));
  EXPECT_EQ(on(*db, [](Connection& c) { return c.query_text("SELECT group_concat(body) FROM notes"); }).value(),
            "alpha,bravo");
}

TEST_F(PlaintextMigrationTest, FailureWhileWritingTheCopyLeavesNoCopyAndTheOriginal) {
  fs::path path = db_path("whatsapp.sqlite");
  fs::create_directories(path.parent_path());
  {
    auto conn = Connection::open(path).value();
    ASSERT_TRUE(conn.exec("CREATE TABLE t (a BLOB)"));
    ASSERT_TRUE(conn.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) "
                          "INSERT INTO t SELECT randomblob(4000) FROM n;"));
  }
  ASSERT_TRUE(ensure_database_key(db_path("other.sqlite"), keys_));  // the key folder exists before the limit
  std::string before = file_bytes(path);
  ASSERT_GT(before.size(), 200000u);

  // The disk "fills up" at 128 KiB per file: the key and marker still fit, the encrypted copy does not.
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 128 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto key = ensure_database_key(path, keys_);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(key);
  EXPECT_EQ(encrypted_database_error_kind(key.error()), EncryptedDatabaseError::Migration) << key.error().what();
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_TRUE(leftovers(path.parent_path()).empty());
  EXPECT_FALSE(fs::exists(path.parent_path() / "whatsapp.sqlite-journal"));
}

}  // namespace plaintext_migration_test
}  // namespace tavrin::database::encrypted
