// sqlcipher_export: a plain database copied into an attached, keyed one, as the plaintext migration
// does it, and compared with the oracle's own export of the same file.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "database/engine/engine_test_support.hpp"
#include "support/peer.hpp"

namespace tavrin::database::engine::testing {
namespace export_test {

// Rowid tables with and without an index (odd rowids show which keep theirs), AUTOINCREMENT, a view
// and a trigger: SQL that SQLite 3.15 runs too.
constexpr const char* kPlainSchema = R"(
CREATE TABLE indexed(name TEXT PRIMARY KEY, v TEXT);
INSERT INTO indexed(rowid, name, v) VALUES (1, 'a', 'plain-marker-1'), (3, 'b', 'plain-marker-3'), (5, 'c', 'x');
CREATE TABLE unindexed(v TEXT);
INSERT INTO unindexed(rowid, v) VALUES (1, 'x'), (3, 'y'), (5, 'z');
CREATE TABLE items(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT);
INSERT INTO items(name) VALUES ('alpha'), ('beta'), ('gamma');
DELETE FROM items WHERE id = 3;
CREATE TABLE audit(item TEXT);
CREATE TRIGGER items_ai AFTER INSERT ON items BEGIN INSERT INTO audit VALUES (new.name); END;
CREATE VIEW item_names AS SELECT group_concat(name) AS names FROM items;
PRAGMA user_version = 17;
)";

constexpr const char* kPlainCheck = R"(SELECT group_concat(rowid || ':' || name) FROM indexed;
SELECT group_concat(rowid || ':' || v) FROM unindexed;
SELECT name, seq FROM sqlite_sequence;
SELECT names FROM item_names;
SELECT type, name FROM sqlite_master ORDER BY type, name;
PRAGMA integrity_check;
)";

constexpr const char* kFtsSchema = R"(
CREATE TABLE chunks(id INTEGER PRIMARY KEY, body TEXT);
CREATE VIRTUAL TABLE chunks_fts USING fts5(body, content='chunks', content_rowid='id', tokenize='porter unicode61');
CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts(rowid, body) VALUES (new.id, new.body);
END;
CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, body) VALUES ('delete', old.id, old.body);
END;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
INSERT INTO chunks(body) SELECT CASE i % 3 WHEN 0 THEN 'walking by the river' WHEN 1 THEN 'a lantern walks'
  ELSE 'quiet morning stone' END || ' ' || i FROM n;
)";

constexpr const char* kFtsCheck = R"(SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'walk';
SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'river AND 42';
INSERT INTO chunks_fts(chunks_fts) VALUES ('integrity-check');
)";

constexpr const char* kVecSchema = R"(
CREATE VIRTUAL TABLE vecs USING vec0(embedding float[4]);
INSERT INTO vecs(rowid, embedding) VALUES (1, '[1, 0, 0, 0]'), (2, '[0, 1, 0, 0]'), (3, '[0.5, 0.5, 0, 0]');
)";
constexpr const char* kVecCheck =
    "SELECT group_concat(rowid) FROM (SELECT rowid FROM vecs WHERE embedding MATCH '[0.9, 0.1, 0, 0]' "
    "AND k = 2 ORDER BY distance);";

void load_vec0(Db& db, const std::string& library) {
  sqlite3_enable_load_extension(db.get(), 1);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_load_extension(db.get(), library.c_str(), "sqlite3_vec_init", &message), SQLITE_OK) << message;
  sqlite3_free(message);
}

class EngineExport : public ::testing::Test {
 protected:
  void SetUp() override { require_engine(); }
  TempFolder folder_;
};

TEST_F(EngineExport, MigratesAPlainDatabaseWithTheStorageStatements) {
  const std::string vec0 = vec0_library();
  const fs::path plain_path = folder_ / "app.sqlite";
  std::string plain_answers;
  {
    Db plain(plain_path.string());
    if (!vec0.empty()) load_vec0(plain, vec0);
    plain.run(std::string(kPlainSchema) + kFtsSchema + (vec0.empty() ? "" : kVecSchema));
    plain_answers = plain.query(std::string(kFtsCheck) + (vec0.empty() ? "" : kVecCheck));
  }
  ASSERT_EQ(plain_answers.find("error"), std::string::npos) << plain_answers;

  const fs::path copy = folder_ / ".encrypted-db-Ab3dE9";
  const std::string key_literal = "x'" + std::string(kKeyHex) + "'";
  {
    Db plain(plain_path.string());
    sqlite3_busy_timeout(plain.get(), 10000);
    ASSERT_EQ(plain.query("PRAGMA quick_check; PRAGMA journal_mode=DELETE"), "ok\ndelete\n");
    plain.run("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;");
    const int fd = ::open(copy.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    sqlite3_stmt* attach = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(plain.get(), "ATTACH DATABASE ?1 AS encrypted KEY ?2", -1, &attach, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(attach, 1, copy.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(attach, 2, key_literal.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(attach), SQLITE_DONE);
    sqlite3_finalize(attach);
    // The KEY clause is parsed but not applied; the new, empty file is keyed right after.
    EXPECT_EQ(plain.query("PRAGMA encrypted.key = \"" + key_literal + "\""), "ok\n");
    EXPECT_EQ(plain.query("PRAGMA user_version"), "17\n");
    EXPECT_EQ(plain.query("SELECT sqlcipher_export('encrypted')"), "\n");
    plain.run("PRAGMA encrypted.user_version = 17;");
    plain.run("COMMIT; DETACH DATABASE encrypted;");
    ::fsync(fd);
    ::close(fd);
  }
  EXPECT_FALSE(file_contains(copy, "plain-marker"));
  EXPECT_FALSE(file_contains(copy, "lantern"));

  Db encrypted(copy.string());
  encrypted.run(key_statement(kKeyHex));
  if (!vec0.empty()) load_vec0(encrypted, vec0);
  encrypted.run("REINDEX;");
  EXPECT_EQ(encrypted.query("PRAGMA user_version; PRAGMA integrity_check"), "17\nok\n");
  EXPECT_EQ(encrypted.query(std::string(kFtsCheck) + (vec0.empty() ? "" : kVecCheck)), plain_answers);
  EXPECT_EQ(encrypted.query("SELECT group_concat(rowid || ':' || name) FROM indexed; "
                            "SELECT group_concat(rowid || ':' || v) FROM unindexed; "
                            "SELECT name, seq FROM sqlite_sequence WHERE name = 'items'"),
            "1:a,3:b,5:c\n1:x,2:y,3:z\nitems|3\n");
  // Triggers came along as schema rows and work.
  encrypted.run("INSERT INTO items(name) VALUES ('delta');");
  EXPECT_EQ(encrypted.query("SELECT item FROM audit; SELECT names FROM item_names"), "delta\nalpha,beta,delta\n");
}

TEST_F(EngineExport, ExportedViewsAndTriggersWorkOnTheExportingConnection) {
  Db db((folder_ / "plain.db").string());
  db.run(kPlainSchema);
  db.run("ATTACH DATABASE '" + (folder_ / "copy.db").string() + "' AS encrypted;" + "PRAGMA encrypted.key = \"x'" +
         std::string(kKeyHex) + "'\"; SELECT sqlcipher_export('encrypted');");
  db.run("INSERT INTO encrypted.items(name) VALUES ('delta');");
  EXPECT_EQ(db.query("SELECT item FROM encrypted.audit; SELECT names FROM encrypted.item_names"),
            "delta\nalpha,beta,delta\n");
}

TEST_F(EngineExport, RefusesUnknownDatabases) {
  Db db((folder_ / "plain.db").string());
  EXPECT_EQ(db.query("SELECT sqlcipher_export('nowhere')"), "error: unknown database nowhere");
  EXPECT_EQ(db.query("SELECT sqlcipher_export('main', 'nowhere')"), "error: unknown database nowhere");
}

TEST_F(EngineExport, MatchesTheOraclesOwnExport) {
  TAVRIN_NEED_PEER(oracle_available(), kOraclePath, test::setup_step::debian("sqlcipher"));
  const fs::path plain = folder_ / "plain.db";
  {
    Db db(plain.string());
    db.run(kPlainSchema);
  }
  copy_file_over(plain, folder_ / "plain-for-oracle.db");
  const fs::path theirs = folder_ / "theirs.db";
  const fs::path ours = folder_ / "ours.db";
  const std::string key = "\"x'" + std::string(kKeyHex) + "'\"";
  ProgramResult oracle = run_oracle(folder_ / "plain-for-oracle.db",
                                    "ATTACH DATABASE '" + theirs.string() + "' AS encrypted KEY " + key + ";\n" +
                                        "SELECT sqlcipher_export('encrypted');\nDETACH DATABASE encrypted;\n");
  ASSERT_EQ(oracle.status, 0) << oracle.out;
  {
    Db db(plain.string());
    db.run("ATTACH DATABASE '" + ours.string() + "' AS encrypted; PRAGMA encrypted.cipher_compatibility = 3;" +
           "PRAGMA encrypted.key = " + key + "; SELECT sqlcipher_export('encrypted'); DETACH DATABASE encrypted;");
  }
  const std::string check = "PRAGMA key = " + key + ";\n" + kPlainCheck + "PRAGMA user_version;\n";
  const std::string from_theirs = run_oracle(theirs, check).out;
  EXPECT_EQ(run_oracle(ours, check).out, from_theirs);
  EXPECT_NE(from_theirs.find("1:x,2:y,3:z\n"), std::string::npos) << from_theirs;
  EXPECT_EQ(from_theirs.substr(from_theirs.size() - 5), "ok\n0\n");
  EXPECT_EQ(fs::file_size(ours), fs::file_size(theirs));
}

}  // namespace export_test
}  // namespace tavrin::database::engine::testing
