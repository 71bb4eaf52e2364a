#include "database/encrypted/encrypted_open.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "database/encrypted/encrypted_database_error.hpp"
#include "database/encrypted/key_files.hpp"
#include "database/storage/sealed_file.hpp"
#include "encrypted_test_support.hpp"

namespace tavrin::database::encrypted {
namespace encrypted_open_test {

namespace fs = std::filesystem;
using testing::EncryptedTest;
using testing::on;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

Status put_row(DatabaseHandle& db, std::string_view value) {
  std::string text(value);
  return on(db, [text](Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(c.exec("CREATE TABLE IF NOT EXISTS t (v TEXT)"));
    TAVRIN_ASSIGN_OR_RETURN(auto st, c.prepare("INSERT INTO t VALUES (?1)"));
    TAVRIN_RETURN_IF_ERROR(st.bind(1, text));
    return st.run();
  });
}

Result<std::string> rows(DatabaseHandle& db) {
  return on(db, [](Connection& c) { return c.query_text("SELECT group_concat(v) FROM t"); });
}

using EncryptedOpenTest = EncryptedTest;

TEST_F(EncryptedOpenTest, NewDatabaseGetsKeyMarkerAndLockOwnerOnly) {
  fs::path path = db_path();
  {
    auto db = open(path);
    ASSERT_TRUE(db) << db.error().what();
    ASSERT_TRUE(put_row(*db, "hello"));
    ASSERT_TRUE(db->close());
  }
  EXPECT_TRUE(file_bytes(key_file_path(path)).starts_with("TAVRIN-ENCRYPTED-FILE-2\n"));
  EXPECT_EQ(file_bytes(marker_file_path(path)), "SQLCipher 1\n");
  EXPECT_TRUE(fs::exists(lock_file_path(path)));
  EXPECT_EQ(mode_of(key_file_path(path)), 0600u);
  EXPECT_EQ(mode_of(marker_file_path(path)), 0600u);
  EXPECT_EQ(mode_of(lock_file_path(path)), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  // Encrypted on disk: no SQLite header, and the text never appears in the clear.
  EXPECT_FALSE(is_plaintext_sqlite_file(path).value());
  EXPECT_EQ(file_bytes(path).find("hello"), std::string::npos);

  auto again = open(path);
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(rows(*again).value(), "hello");
  EXPECT_EQ(events(), (std::vector<std::string>{"opened:success", "opened:success"}));
}

TEST_F(EncryptedOpenTest, WrongKeyIsRefusedAndTheFileIsUntouched) {
  fs::path mine = db_path();
  fs::path theirs = data_root() / "profiles/u2/data/app.sqlite";
  for (const auto& p : {mine, theirs}) {
    auto db = open(p);
    ASSERT_TRUE(db) << db.error().what();
    ASSERT_TRUE(put_row(*db, p.string()));
  }
  std::string before = file_bytes(mine);
  clear_events();

  // A key file of another profile's database of the same name unseals, but does not open the file.
  fs::copy_file(key_file_path(theirs), key_file_path(mine), fs::copy_options::overwrite_existing);
  auto refused = open(mine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "file is not a database");
  EXPECT_EQ(sqlite_primary_code(refused.error()), 26);  // SQLITE_NOTADB
  EXPECT_EQ(file_bytes(mine), before);
  EXPECT_EQ(events(), std::vector<std::string>{"opened:failure"});
  EXPECT_EQ(outcomes_[0]["failure_type"], "verify_failed");

  // A key file of a database with another name does not even unseal.
  fs::path other_name = data_root() / "profiles/u1/data/memory.sqlite";
  ASSERT_TRUE(open(other_name));
  fs::copy_file(key_file_path(other_name), key_file_path(mine), fs::copy_options::overwrite_existing);
  auto invalid = open(mine);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(encrypted_database_error_kind(invalid.error()), EncryptedDatabaseError::KeyInvalid);
  EXPECT_TRUE(invalid.error().what().starts_with("Database key invalid; data preserved")) << invalid.error().what();
  EXPECT_EQ(file_bytes(mine), before);
}

// An interrupted session leaves its last transactions in the write-ahead log. Under a wrong key its
// frames do not decrypt and SQLite takes the log for empty; closing the refused connection must not
// checkpoint it away.
TEST_F(EncryptedOpenTest, AWrongKeyLeavesTheLogOfAnInterruptedSessionInPlace) {
  fs::path mine = db_path();
  fs::path theirs = data_root() / "profiles/u2/data/app.sqlite";
  fs::path log = mine;
  log += "-wal";
  ASSERT_TRUE(open(theirs));
  {
    auto db = open(mine);
    ASSERT_TRUE(db) << db.error().what();
    ASSERT_TRUE(on(*db, [](Connection& c) -> Status {
      TAVRIN_RETURN_IF_ERROR(c.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"));
      TAVRIN_RETURN_IF_ERROR(c.exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept'), ('too');"));
      // Closed as a crash would leave it: the rows only in the log.
      return keep_log_on_close(c, true);
    }));
    ASSERT_TRUE(db->close());
  }
  const std::string database_before = file_bytes(mine);
  const std::string log_before = file_bytes(log);
  ASSERT_FALSE(log_before.empty());
  const std::string key = file_bytes(key_file_path(mine));

  fs::copy_file(key_file_path(theirs), key_file_path(mine), fs::copy_options::overwrite_existing);
  auto refused = open(mine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "file is not a database");
  {
    auto direct = Connection::open(mine).value();
    auto keyed = apply_database_key_file(direct, mine, keys_);
    EXPECT_FALSE(keyed);
  }
  EXPECT_EQ(file_bytes(mine), database_before);
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(file_bytes(log), log_before);

  {
    std::ofstream(key_file_path(mine), std::ios::binary | std::ios::trunc) << key;
  }
  auto back = open(mine);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(rows(*back).value(), "kept,too");
}

TEST_F(EncryptedOpenTest, KeyProblemsAreReportedWithTheirKinds) {
  fs::path path = db_path();
  {
    auto db = open(path);
    ASSERT_TRUE(db) << db.error().what();
    ASSERT_TRUE(put_row(*db, "kept"));
  }
  std::string db_before = file_bytes(path);

  struct Case {
    std::string name;
    std::function<void()> arrange;
    EncryptedDatabaseError kind;
    std::string reason;  // the outcome event's failure type
  };
  const std::vector<Case> cases = {
      {"key file 31 bytes", [&] { ASSERT_TRUE(storage::write_sealed_file(key_file_path(path), Bytes(31, 7))); },
       EncryptedDatabaseError::KeyInvalid, "key_invalid"},
      {"key file 33 bytes", [&] { ASSERT_TRUE(storage::write_sealed_file(key_file_path(path), Bytes(33, 7))); },
       EncryptedDatabaseError::KeyInvalid, "key_invalid"},
      {"key file not sealed", [&] { std::ofstream(key_file_path(path), std::ios::trunc) << "plain"; },
       EncryptedDatabaseError::KeyInvalid, "key_invalid"},
      {"key file unreadable", [&] { fs::remove(key_file_path(path)); fs::create_directory(key_file_path(path)); },
       EncryptedDatabaseError::KeyUnavailable, "key_unavailable"},
      {"key deleted, marker kept", [&] { fs::remove_all(key_file_path(path)); }, EncryptedDatabaseError::KeyMissing,
       "key_missing"},
      {"key and marker deleted", [&] { fs::remove(key_file_path(path)); fs::remove(marker_file_path(path)); },
       EncryptedDatabaseError::UnknownFormat, "verify_failed"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto db = open(path);
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(encrypted_database_error_kind(db.error()), c.kind) << c.name << ": " << db.error().what();
    EXPECT_TRUE(db.error().what().starts_with(encrypted_database_error_text(c.kind))) << db.error().what();
    EXPECT_EQ(file_bytes(path), db_before) << c.name;
    ASSERT_FALSE(outcomes_.empty());
    EXPECT_EQ(outcomes_.back()["failure_type"], c.reason) << c.name;
  }

  // Ten bytes of text where a database should be, without a key.
  fs::path text = db_path("memory.sqlite");
  std::ofstream(text) << "not sqlite";
  auto unknown = open(text);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), encrypted_database_error_text(EncryptedDatabaseError::UnknownFormat));
  EXPECT_EQ(file_bytes(text), "not sqlite");
  EXPECT_FALSE(fs::exists(key_file_path(text)));

  // A new database whose key cannot be written: the kind's text alone (the writer's reason goes to the log).
  fs::path outside = temp() / "elsewhere" / "app.sqlite";
  auto refused = open(outside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), encrypted_database_error_text(EncryptedDatabaseError::KeyUnavailable));
  EXPECT_FALSE(fs::exists(key_file_path(outside)));

  // A lock file that cannot be opened: the system's own error, reported as "io".
  fs::path unlockable = db_path("timeline.sqlite");
  fs::create_directory(lock_file_path(unlockable));
  auto unlocked = open(unlockable);
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error().what(), "Is a directory (os error 21)");
  EXPECT_EQ(outcomes_.back()["store"], "timeline");
  EXPECT_EQ(outcomes_.back()["failure_type"], "io");
  EXPECT_FALSE(fs::exists(key_file_path(unlockable)));
}

TEST_F(EncryptedOpenTest, MissingMarkerIsRewrittenAndAnEmptyFileBecomesTheDatabase) {
  fs::path path = db_path();
  ASSERT_TRUE(open(path));
  fs::remove(marker_file_path(path));
  ASSERT_TRUE(open(path));
  EXPECT_EQ(file_bytes(marker_file_path(path)), "SQLCipher 1\n");

  fs::path empty = db_path("timeline.sqlite");
  std::ofstream(empty).close();
  auto db = open(empty);
  ASSERT_TRUE(db) << db.error().what();
  ASSERT_TRUE(put_row(*db, "x"));
  EXPECT_TRUE(fs::exists(key_file_path(empty)));
  EXPECT_FALSE(is_plaintext_sqlite_file(empty).value());
  // No migration ran for the empty file.
  for (const auto& o : outcomes_) EXPECT_EQ(o["action"], "opened");
}

TEST_F(EncryptedOpenTest, ConcurrentKeyStepsOfOneNewDatabaseAgree) {
  fs::path path = db_path();
  std::vector<std::string> keys(6);
  std::vector<std::thread> threads;
  for (auto& slot : keys) {
    threads.emplace_back([this, &slot, &path] {
      auto key = ensure_database_key(path, keys_);
      slot = key ? std::string(key->as_string_view()) : "error: " + key.error().what();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(keys[0].size(), 64u) << keys[0];
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
}

}  // namespace encrypted_open_test
}  // namespace tavrin::database::encrypted
