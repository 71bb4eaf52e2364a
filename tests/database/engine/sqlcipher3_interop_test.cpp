// Files exchanged with Debian's sqlcipher program (SQLCipher 3.4.1) in both directions: plain files,
// WAL crash images and hot rollback journals left by a process killed mid-transaction.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "database/engine/engine_test_support.hpp"
#include "support/peer.hpp"

namespace tavrin::database::engine::testing {
namespace sqlcipher3_interop_test {

// SQL that SQLite 3.15 (the oracle) and 3.40 both run: overflow pages, an index, AUTOINCREMENT, a
// UNIQUE constraint, a trigger, a view and a user version.
constexpr const char* kBuild = R"(
CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);
CREATE INDEX t_v ON t(v);
WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM n WHERE id < 300)
INSERT INTO t(id, v) SELECT id, CASE WHEN id % 10 = 0
  THEN substr(replace(hex(zeroblob(1000)), '00', 'secret-' || id), 1, 3500) ELSE 'secret-' || id END FROM n;
CREATE TABLE items(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE);
CREATE TABLE audit(id INTEGER PRIMARY KEY, item_id INTEGER, name TEXT);
CREATE TRIGGER items_ad AFTER DELETE ON items BEGIN
  INSERT INTO audit(item_id, name) VALUES (old.id, old.name);
END;
INSERT INTO items(name) VALUES ('alpha'), ('beta'), ('gamma'), ('delta');
DELETE FROM items WHERE id = 4;
CREATE VIEW t_long AS SELECT id, length(v) AS len FROM t WHERE length(v) > 100;
PRAGMA user_version = 17;
)";

constexpr const char* kCheck = R"(SELECT count(*), sum(length(v)) FROM t;
SELECT count(*), sum(len) FROM t_long;
SELECT id FROM t INDEXED BY t_v WHERE v >= 'secret-29' ORDER BY v LIMIT 3;
SELECT * FROM items ORDER BY id;
SELECT * FROM audit ORDER BY id;
SELECT name, seq FROM sqlite_sequence;
PRAGMA user_version;
PRAGMA integrity_check;
)";

constexpr const char* kChange = "DELETE FROM items WHERE id = 2; INSERT INTO items(name) VALUES ('epsilon');";

// What kCheck answers for kBuild (optionally followed by kChange), from a plain database.
std::string expected_check(bool changed) {
  TempFolder folder;
  Db db((folder / "plain.db").string());
  db.run(kBuild);
  if (changed) db.run(kChange);
  return db.query(kCheck);
}

struct KeyForm {
  const char* name;
  std::string statement;
  std::string salt_hex;  // the salt the file must carry, when the key gives one
};

std::vector<KeyForm> key_forms() {
  const std::string salt = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  return {
      {"raw key", key_statement(kKeyHex), ""},
      {"raw key with salt", key_statement(std::string(kKeyHex) + salt), salt},
      {"passphrase", "PRAGMA key = 'correct horse battery staple';", ""},
  };
}

std::string hex_prefix(const fs::path& path, std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string data = read_file(path).substr(0, bytes);
  std::string hex;
  for (unsigned char c : data) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

class Sqlcipher3Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    require_engine();
    TAVRIN_NEED_PEER(oracle_available(), kOraclePath, test::setup_step::debian("sqlcipher"));
  }
  TempFolder folder_;
};

TEST_F(Sqlcipher3Interop, OurFilesOpenInTheOracle) {
  const std::string expected = expected_check(false);
  for (const auto& form : key_forms()) {
    SCOPED_TRACE(form.name);
    const fs::path path = folder_ / (std::string(form.name) + ".db");
    {
      Db db(path.string());
      db.run("PRAGMA cipher_compatibility = 3;" + form.statement);
      db.run(kBuild);
      EXPECT_EQ(db.query(kCheck), expected);
    }
    EXPECT_EQ(fs::file_size(path) % 1024, 0u);
    EXPECT_FALSE(file_contains(path, "secret-1"));
    if (!form.salt_hex.empty()) {
      EXPECT_EQ(hex_prefix(path, 16), form.salt_hex);
    }
    ProgramResult oracle = run_oracle(path, form.statement + "\n" + kCheck);
    EXPECT_EQ(oracle.out, expected);
    EXPECT_EQ(oracle.status, 0);
  }
}

TEST_F(Sqlcipher3Interop, OracleFilesOpenAndStayReadableAfterOurWrites) {
  const std::string expected = expected_check(false);
  const std::string changed = expected_check(true);
  for (const auto& form : key_forms()) {
    SCOPED_TRACE(form.name);
    const fs::path path = folder_ / (std::string(form.name) + ".db");
    ASSERT_EQ(run_oracle(path, form.statement + "\n" + kBuild).status, 0);
    {
      Db db(path.string());
      db.run("PRAGMA cipher_compatibility = 3;" + form.statement);
      EXPECT_EQ(db.query(kCheck), expected);
      db.run(kChange);
    }
    ProgramResult oracle = run_oracle(path, form.statement + "\n" + kCheck);
    EXPECT_EQ(oracle.out, changed);
  }
}

// ---- WAL ----

constexpr const char* kWalCheck = "SELECT count(*), sum(length(v)) FROM w; PRAGMA integrity_check;";

std::string wal_expected(int batches) {
  const int rows = 20 * batches;
  long long length = 0;
  for (int b = 0; b < batches; ++b) {
    for (int i = 1; i <= 20; ++i) length += 13 + (i < 10 ? 1 : 2);
  }
  return std::to_string(rows) + "|" + std::to_string(length) + "\nok\n";
}

// Copies a database and its -wal (never the -shm) as a crash would leave them.
fs::path copy_crash_image(const fs::path& database, const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path copy = folder / database.filename();
  copy_file_over(database, copy);
  fs::path wal = database;
  wal += "-wal";
  fs::path wal_copy = copy;
  wal_copy += "-wal";
  if (fs::exists(wal)) copy_file_over(wal, wal_copy);
  return copy;
}

void expect_no_plaintext(const fs::path& database, std::string_view marker) {
  EXPECT_FALSE(file_contains(database, marker)) << database;
  fs::path wal = database;
  wal += "-wal";
  if (fs::exists(wal)) {
    EXPECT_FALSE(file_contains(wal, marker)) << wal;
  }
}

TEST_F(Sqlcipher3Interop, WalCrashImagesRecoverBothWays) {
  // Ours, killed while holding committed transactions in the WAL.
  const fs::path ours = folder_ / "ours.db";
  {
    Child writer = start_helper("script", {ours.string(), keying(3) + kWalSetup, kWalBatch, "5", "hold"});
    ASSERT_TRUE(writer.wait_for("ready")) << writer.output();
    const fs::path image = copy_crash_image(ours, folder_ / "ours-image");
    writer.kill_hard();
    writer.wait();
    expect_no_plaintext(image, "plain-marker");
    EXPECT_GT(fs::file_size(fs::path(image.string() + "-wal")), 0u);
    EXPECT_EQ(run_oracle(image, key_statement(kKeyHex) + "\n" + kWalCheck).out, wal_expected(5));
  }

  // The oracle, killed the same way; we recover its WAL, add to it, and it reads the result.
  const fs::path theirs = folder_ / "theirs.db";
  Child oracle({kOraclePath, "-batch", theirs.string()});
  oracle.send(key_statement(kKeyHex) + "\n" + kWalSetup + "\n");
  for (int i = 0; i < 5; ++i) oracle.send(std::string(kWalBatch) + "\n");
  oracle.send("SELECT 'ready';\n");
  ASSERT_TRUE(oracle.wait_for("ready")) << oracle.output();
  const fs::path image = copy_crash_image(theirs, folder_ / "theirs-image");
  oracle.kill_hard();
  oracle.wait();
  EXPECT_GT(fs::file_size(fs::path(image.string() + "-wal")), 0u);
  {
    Db db(image.string());
    db.run(keying(3));
    EXPECT_EQ(db.query(kWalCheck), wal_expected(5));
    db.run(kWalBatch);
  }
  EXPECT_EQ(run_oracle(image, key_statement(kKeyHex) + "\n" + kWalCheck).out, wal_expected(6));
}

TEST_F(Sqlcipher3Interop, WalOverwritesSplitFramesAndCheckpointsStayReadable) {
  struct Case {
    const char* name;
    std::string uri_suffix;
    std::string setup;
    std::string body;
    int repeat;
    std::string check;
  } cases[] = {
      // Pages spilled into the WAL and rewritten in place within one transaction, then re-summed.
      {"large transaction, small cache", "", "PRAGMA cache_size = 20;",
       "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO w(v) SELECT 'plain-marker-' || i FROM n; UPDATE w SET v = v || '-updated'; "
       "UPDATE w SET v = v || '-again' WHERE id % 2 = 0; COMMIT;",
       1, "SELECT count(*), sum(id % 2 = 0 AND v LIKE '%-updated-again') FROM w; PRAGMA integrity_check;"},
      // No power-safe overwrite and full syncs: commits are padded to a sector and split around a sync.
      {"psow=0 and synchronous=FULL", "?psow=0", "PRAGMA synchronous = FULL;", kWalBatch, 7, kWalCheck},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path path = folder / "w.db";
    std::string expected;
    {
      Db db("file:" + path.string() + c.uri_suffix);
      db.run(keying(3) + kWalSetup + c.setup);
      for (int i = 0; i < c.repeat; ++i) db.run(c.body);
      expected = db.query(c.check);
      EXPECT_EQ(expected.substr(expected.size() - 3), "ok\n");
      const fs::path image = copy_crash_image(path, folder / "image");
      expect_no_plaintext(image, "plain-marker");
      EXPECT_EQ(run_oracle(image, key_statement(kKeyHex) + "\n" + c.check).out, expected);
      Db recovered(copy_crash_image(path, folder / "image2").string());
      recovered.run(keying(3));
      EXPECT_EQ(recovered.query(c.check), expected);
    }
    // A clean close checkpoints; the database file alone then holds everything.
    EXPECT_FALSE(fs::exists(path.string() + "-wal"));
    EXPECT_EQ(run_oracle(path, key_statement(kKeyHex) + "\n" + c.check).out, expected);
  }
}

TEST_F(Sqlcipher3Interop, OracleReadsWhileOurWriterIsOpenAndAfterTruncatingCheckpoint) {
  const fs::path path = folder_ / "w.db";
  Db writer(path.string());
  writer.run(keying(3) + kWalSetup);
  for (int i = 0; i < 3; ++i) writer.run(kWalBatch);
  EXPECT_EQ(run_oracle(path, key_statement(kKeyHex) + "\n" + kWalCheck).out, wal_expected(3));
  writer.run(kWalBatch);
  EXPECT_EQ(writer.query("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0\n");
  EXPECT_EQ(fs::file_size(path.string() + "-wal"), 0u);
  writer.close();
  EXPECT_EQ(run_oracle(path, key_statement(kKeyHex) + "\n" + kWalCheck).out, wal_expected(4));
  expect_no_plaintext(path, "plain-marker");
}

// ---- Rollback journal ----

constexpr const char* kJournalSetup =
    "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 10;"
    "CREATE TABLE j(id INTEGER PRIMARY KEY, v TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
    "INSERT INTO j(v) SELECT 'old-' || i FROM n;";
// Touches every page with a cache far too small to hold them: SQLite spills into the database file
// before the commit, so the journal is hot when the process dies.
constexpr const char* kJournalChange =
    "BEGIN; UPDATE j SET v = 'new-' || id; INSERT INTO j(v) SELECT v FROM j;";
constexpr const char* kJournalCheck =
    "SELECT count(*), sum(v LIKE 'old-%') FROM j; PRAGMA integrity_check;";
constexpr const char* kJournalRolledBack = "2000|2000\nok\n";

fs::path copy_with_journal(const fs::path& database, const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path copy = folder / database.filename();
  copy_file_over(database, copy);
  copy_file_over(database.string() + "-journal", copy.string() + "-journal");
  return copy;
}

TEST_F(Sqlcipher3Interop, HotJournalsOfKilledWritersRollBackBothWays) {
  const fs::path ours = folder_ / "ours.db";
  {
    Child writer = start_helper("script", {ours.string(), keying(3) + kJournalSetup, kJournalChange, "1", "hold"});
    ASSERT_TRUE(writer.wait_for("ready")) << writer.output();
    writer.kill_hard();
    writer.wait();
  }
  ASSERT_TRUE(fs::exists(ours.string() + "-journal"));
  EXPECT_FALSE(file_contains(ours.string() + "-journal", "old-1"));
  {
    const fs::path copy = copy_with_journal(ours, folder_ / "by-oracle");
    EXPECT_EQ(run_oracle(copy, key_statement(kKeyHex) + "\n" + kJournalCheck).out, kJournalRolledBack);
    EXPECT_FALSE(fs::exists(copy.string() + "-journal"));
  }
  {
    const fs::path copy = copy_with_journal(ours, folder_ / "by-us");
    Db db(copy.string());
    db.run(keying(3));
    EXPECT_EQ(db.query(kJournalCheck), kJournalRolledBack);
  }

  const fs::path theirs = folder_ / "theirs.db";
  Child oracle({kOraclePath, "-batch", theirs.string()});
  oracle.send(key_statement(kKeyHex) + "\n" + kJournalSetup + "\n" + kJournalChange + "\nSELECT 'ready';\n");
  ASSERT_TRUE(oracle.wait_for("ready")) << oracle.output();
  oracle.kill_hard();
  oracle.wait();
  ASSERT_TRUE(fs::exists(theirs.string() + "-journal"));
  Db db(theirs.string());
  db.run(keying(3));
  EXPECT_EQ(db.query(kJournalCheck), kJournalRolledBack);
}

}  // namespace sqlcipher3_interop_test
}  // namespace tavrin::database::engine::testing
