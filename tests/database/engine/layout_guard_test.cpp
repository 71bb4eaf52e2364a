// A keyed file only ever receives pages laid out for its cipher (page size and reserve); every other
// way SQLite could write one is refused with the file left as it was. Temporary data stays in memory.
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "database/engine/engine.hpp"
#include "database/engine/engine_test_support.hpp"

namespace tavrin::database::engine::testing {
namespace layout_guard_test {

class EngineLayoutGuard : public ::testing::Test {
 protected:
  void SetUp() override { require_engine(); }
  TempFolder folder_;
};

TEST_F(EngineLayoutGuard, AttachedFileKeyedByPragmaNeedsThePageLayoutBeforeItsFirstWrite) {
  const fs::path path = folder_ / "attached.db";
  const std::string attach =
      "ATTACH DATABASE '" + path.string() + "' AS enc; PRAGMA enc.key = \"x'" + std::string(kKeyHex) + "'\";";
  {
    Db db(":memory:");
    db.run(attach);
    EXPECT_EQ(db.exec("CREATE TABLE enc.p(x)"), SQLITE_IOERR_WRITE);
  }
  EXPECT_EQ(fs::file_size(path), 0u);

  {
    Db db(":memory:");
    db.run(attach);
    ASSERT_TRUE(prepare_keyed_database(db.get(), "enc"));
    EXPECT_EQ(cipher_layout(db.get(), "enc")->reserve, 80);
    db.run("CREATE TABLE enc.p(x); INSERT INTO enc.p VALUES ('kept');");
  }
  Db reopened(path.string());
  reopened.run(key_statement(kKeyHex));
  EXPECT_EQ(reopened.query("SELECT x FROM p; PRAGMA integrity_check"), "kept\nok\n");
}

TEST_F(EngineLayoutGuard, BackupFromAPlainDatabaseIsRefused) {
  Db plain((folder_ / "plain.db").string());
  plain.run("CREATE TABLE p(x); INSERT INTO p VALUES ('plain');");
  const fs::path path = folder_ / "keyed.db";
  Db keyed(path.string());
  keyed.run(key_statement(kKeyHex));
  sqlite3_backup* backup = sqlite3_backup_init(keyed.get(), "main", plain.get(), "main");
  ASSERT_NE(backup, nullptr);
  EXPECT_NE(sqlite3_backup_step(backup, -1), SQLITE_DONE);
  sqlite3_backup_finish(backup);
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(EngineLayoutGuard, PageSizeChangeByVacuumIsRefused) {
  const fs::path path = folder_ / "keyed.db";
  Db db(path.string());
  db.run(key_statement(kKeyHex) + "CREATE TABLE p(x); INSERT INTO p VALUES ('kept');");
  const auto size = fs::file_size(path);
  EXPECT_NE(db.exec("PRAGMA page_size = 8192; VACUUM;"), SQLITE_OK);
  db.close();
  // Rolled back to the same content (pages put back from the journal carry fresh IVs).
  EXPECT_EQ(fs::file_size(path), size);
  Db reopened(path.string());
  reopened.run(key_statement(kKeyHex));
  EXPECT_EQ(reopened.query("PRAGMA page_size; SELECT x FROM p; PRAGMA integrity_check"), "4096\nkept\nok\n");
}

// Records file creations in the folder SQLite puts temporary files in.
class TempFileWatch {
 public:
  explicit TempFileWatch(const fs::path& folder) : folder_(folder.string()) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, folder_.c_str(), IN_CREATE);
    previous_ = sqlite3_temp_directory;
    sqlite3_temp_directory = sqlite3_mprintf("%s", folder_.c_str());
  }
  ~TempFileWatch() {
    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = previous_;
    close(fd_);
  }
  int creations() {
    alignas(inotify_event) char buffer[8192];
    int count = 0;
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
        ++count;
      }
    }
    return count;
  }

 private:
  std::string folder_;
  int fd_ = -1;
  char* previous_ = nullptr;
};

TEST_F(EngineLayoutGuard, TemporaryFilesNeverReachTheDisk) {
  TempFolder temp;
  // A big sort, an index build and a VACUUM all spill to temporary files when temp_store is FILE.
  const std::string work =
      "PRAGMA temp_store = FILE; PRAGMA cache_size = 10;"
      "CREATE TABLE big(id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO big(v) SELECT hex(randomblob(40)) || 'temp-marker' FROM n;"
      "SELECT count(*) FROM (SELECT v FROM big ORDER BY v);"
      "CREATE INDEX big_v ON big(v); VACUUM;";
  {
    TempFileWatch watch(temp.path());
    Db db((folder_ / "keyed.db").string());
    db.run(key_statement(kKeyHex) + work);
    EXPECT_EQ(watch.creations(), 0);
  }
  // The same work on the OS VFS does create them: the watch sees what it should.
  TempFileWatch watch(temp.path());
  sqlite3* os_db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((folder_ / "os.db").c_str(), &os_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(os_db, work.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(os_db);
  EXPECT_GT(watch.creations(), 0);
}

}  // namespace layout_guard_test
}  // namespace tavrin::database::engine::testing
