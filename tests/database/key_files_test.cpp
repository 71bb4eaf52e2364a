#include "database/encrypted/key_files.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "database/encrypted/encrypted_database_error.hpp"
#include "database/storage/sealed_file.hpp"
#include "encrypted_test_support.hpp"
#include "platform/file_lock.hpp"
#include "support/log_capture.hpp"

namespace tavrin::database::encrypted {
namespace key_files_test {

namespace fs = std::filesystem;
using testing::EncryptedTest;

TEST(KeyToHex, TwoLowerCaseDigitsPerByteInOrder) {
  Bytes key(32, 0);
  key[0] = 0x0a;
  key[1] = 0xa0;
  key[31] = 0xff;
  auto text = key_to_hex(key);
  EXPECT_EQ(text.as_string_view(), "0aa0" + std::string(58, '0') + "ff");
}

TEST(IsPlaintextSqlite, LooksAtTheFirstSixteenBytes) {
  testing::TempDir dir;
  struct Case {
    std::string content;
    bool plaintext;
  };
  for (const auto& c : std::vector<Case>{{"", true},
                                         {std::string("SQLite format 3\0", 16) + "rest", true},
                                         {std::string("SQLite format 3\0", 16), true},
                                         {"SQLite format 3", false},
                                         {std::string("SQLite format 3\x01", 16), false},
                                         {"0123456789", false}}) {
    std::ofstream(dir / "f", std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(is_plaintext_sqlite_file(dir / "f").value(), c.plaintext) << c.content;
  }
  EXPECT_FALSE(is_plaintext_sqlite_file(dir / "missing"));
}

using ApplyKeyFileTest = EncryptedTest;
using EnsureKeyTest = EncryptedTest;

// An encrypted database emptied behind the program's back starts afresh, but not in silence.
TEST_F(EnsureKeyTest, AnEmptyFileBesideTheMarkerIsRecreatedAndLogged) {
  auto capture = std::make_shared<test::LogCapture>();
  LogOptions options;
  options.console = false;
  options.writers = {capture};
  ASSERT_TRUE(init_logging(options));
  const fs::path path = db_path();
  ASSERT_TRUE(open(path));
  fs::resize_file(path, 0);
  fs::remove(fs::path(path.string() + "-wal"));
  auto reopened = open(path);
  ASSERT_TRUE(reopened) << reopened.error().what();
  // A new database without a marker is made quietly.
  const fs::path fresh = db_path("fresh.sqlite");
  std::ofstream(fresh).close();
  ASSERT_TRUE(open(fresh));
  // Nor is a new database opened again before anything was written to it, as a second process does.
  const fs::path created = db_path("created.sqlite");
  {
    auto first = open(created);
    ASSERT_TRUE(first) << first.error().what();
    auto second = open(created);
    ASSERT_TRUE(second) << second.error().what();
  }
  shutdown_logging();
  std::vector<std::string> said;
  for (const auto& line : capture->lines()) {
    if (line.find("found empty") != std::string::npos) said.push_back(line);
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "[storage] the encrypted database " + path.string() +
                         " was found empty and is being recreated as a new database");
}

TEST_F(ApplyKeyFileTest, KeysADirectlyOpenedConnection) {
  fs::path path = db_path();
  {
    auto db = open(path);
    ASSERT_TRUE(db) << db.error().what();
    ASSERT_TRUE(testing::on(*db, [](Connection& c) { return c.exec("CREATE TABLE t (v); INSERT INTO t VALUES (7);"); }));
  }
  auto conn = Connection::open(path).value();
  auto held = apply_database_key_file(conn, path, keys_);
  ASSERT_TRUE(held) << held.error().what();
  EXPECT_TRUE(held->held());
  EXPECT_EQ(conn.query_int64("SELECT v FROM t").value(), 7);

  // While it is held, no key step (and so no migration) can take the database's lock.
  auto probe = platform::FileLock::try_acquire(lock_file_path(path));
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->has_value());
  *held = DatabaseUseLock();
  auto after = platform::FileLock::try_acquire(lock_file_path(path));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
}

TEST_F(ApplyKeyFileTest, PlaintextOrEmptyIsUsedUnkeyedWhateverTheMarkerSays) {
  fs::path path = db_path("timeline.sqlite");
  fs::create_directories(path.parent_path());
  {
    auto plain = Connection::open(path).value();
    ASSERT_TRUE(plain.exec("CREATE TABLE t (v); INSERT INTO t VALUES (1);"));
  }
  auto conn = Connection::open(path).value();
  ASSERT_TRUE(apply_database_key_file(conn, path, keys_));
  EXPECT_EQ(conn.query_int64("SELECT v FROM t").value(), 1);

  // A marker beside it (a key step ran, the migration has not yet) changes nothing here: the key
  // step that follows migrates the file, and an empty one has nothing to key.
  std::ofstream(marker_file_path(path)) << "SQLCipher 1\n";
  auto marked = Connection::open(path).value();
  auto used = apply_database_key_file(marked, path, keys_);
  ASSERT_TRUE(used) << used.error().what();
  EXPECT_EQ(marked.query_int64("SELECT v FROM t").value(), 1);
  used = DatabaseUseLock();
  marked = Connection();
  conn = Connection();
  fs::resize_file(path, 0);
  auto empty = Connection::open(path).value();
  auto empty_used = apply_database_key_file(empty, path, keys_);
  ASSERT_TRUE(empty_used) << empty_used.error().what();
  EXPECT_EQ(empty.query_int64("SELECT count(*) FROM sqlite_master").value(), 0);
}

// A database that is not there is refused as such, and no lock file is left where it would be.
TEST_F(ApplyKeyFileTest, AMissingDatabaseIsRefusedWithoutALockFileBesideIt) {
  fs::path path = db_path("gone.sqlite");
  fs::create_directories(path.parent_path());
  auto conn = Connection::open(path).value();
  fs::remove(path);
  auto applied = apply_database_key_file(conn, path, keys_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code(), "errno:" + std::to_string(ENOENT)) << applied.error().what();
  EXPECT_FALSE(fs::exists(lock_file_path(path)));
}

TEST_F(ApplyKeyFileTest, KeyFileTexts) {
  fs::path path = db_path();
  {
    auto db = open(path);
    ASSERT_TRUE(db) << db.error().what();
    ASSERT_TRUE(testing::on(*db, [](Connection& c) { return c.exec("CREATE TABLE t (v)"); }));
  }
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short key", [&] { ASSERT_TRUE(storage::write_sealed_file(key_file_path(path), Bytes(16, 1))); },
       "Invalid database key"},
      {"31 bytes", [&] { ASSERT_TRUE(storage::write_sealed_file(key_file_path(path), Bytes(31, 1))); },
       "Invalid database key"},
      {"33 bytes", [&] { ASSERT_TRUE(storage::write_sealed_file(key_file_path(path), Bytes(33, 1))); },
       "Invalid database key"},
      {"not sealed", [&] { std::ofstream(key_file_path(path), std::ios::trunc) << std::string(40, 'k'); },
       "Local file is not encrypted"},
      {"missing", [&] { fs::remove(key_file_path(path)); }, "Cannot read local file"},
      {"lock file refused",
       [&] {
         fs::remove(lock_file_path(path));
         fs::create_directory(lock_file_path(path));
       },
       ""},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto conn = Connection::open(path).value();
    auto applied = apply_database_key_file(conn, path, keys_);
    ASSERT_FALSE(applied) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(applied.error().what(), c.error) << c.name;
    }
    EXPECT_EQ(conn.query_int64("PRAGMA busy_timeout").value(), 10000) << c.name;
  }
}

}  // namespace key_files_test
}  // namespace tavrin::database::encrypted
