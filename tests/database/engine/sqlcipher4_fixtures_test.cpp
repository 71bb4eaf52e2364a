// Files written by a real SQLCipher 4.5.5, read (and written) by the engine; the expected answers are
// the ones that program gave (fixtures/sqlcipher4/README.md).
#include <sqlite3.h>

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "database/engine/engine_test_support.hpp"
#include "support/peer.hpp"

namespace tavrin::database::engine::testing {
namespace sqlcipher4_fixtures_test {

struct Expectation {
  const char* sql;
  const char* rows;
};

struct FixtureFile {
  const char* name;
  std::string keying;
  std::vector<Expectation> expectations;
};

fs::path fixture(const char* name) { return fixtures_folder() / "sqlcipher4" / name; }

// Copies `names` into `folder` (fixtures are never opened in place: opening changes them).
fs::path copy_fixture(const TempFolder& folder, std::initializer_list<const char*> names) {
  for (const char* name : names) copy_file_over(fixture(name), folder / name);
  return folder / *names.begin();
}

std::string raw_key_statement() { return key_statement(kKeyHex); }

class SqlCipher4Fixtures : public ::testing::Test {
 protected:
  void SetUp() override { require_engine(); }
  TempFolder folder_;
};

TEST_F(SqlCipher4Fixtures, AnswerAsTheyDidInSqlCipher4) {
  const std::vector<FixtureFile> files = {
      {"rollback.db",
       raw_key_statement(),
       {
           {"SELECT count(*), sum(length(v)) FROM t", "500|203051\n"},
           {"SELECT count(*), min(id), max(id) FROM t WHERE length(v) = 4000", "50|10|500\n"},
           {"SELECT v FROM t WHERE id = 123", "row-123\n"},
           {"SELECT length(v), substr(v, 1, 14), substr(v, -9) FROM t WHERE id = 250",
            "4000|row-250row-250|ow-250row\n"},
           {"SELECT id FROM t WHERE v = 'row-77'", "77\n"},
           {"SELECT id FROM t INDEXED BY t_v WHERE v >= 'row-49' ORDER BY v LIMIT 3", "49\n490\n491\n"},
           {"SELECT * FROM items ORDER BY id", "1|alpha\n2|beta\n3|gamma\n"},
           {"SELECT name, seq FROM sqlite_sequence", "items|4\n"},
           {"SELECT * FROM audit", "1|4|delta\n"},
           {"SELECT count(*), sum(len) FROM t_long", "50|200000\n"},
           {"PRAGMA user_version; PRAGMA journal_mode", "17\ndelete\n"},
           {"PRAGMA page_size; PRAGMA page_count; PRAGMA freelist_count", "4096\n124\n0\n"},
           {"SELECT type, name, tbl_name FROM sqlite_master ORDER BY type, name",
            "index|sqlite_autoindex_items_1|items\nindex|t_v|t\ntable|audit|audit\ntable|items|items\n"
            "table|sqlite_sequence|sqlite_sequence\ntable|t|t\ntrigger|items_ad|items\nview|t_long|t_long\n"},
           {"PRAGMA integrity_check; PRAGMA cipher_integrity_check", "ok\n"},
       }},
      {"wal-crash.db",
       raw_key_statement(),
       {
           {"SELECT count(*), sum(length(v)) FROM w", "2000|17557\n"},
           {"SELECT count(*) FROM w WHERE v LIKE 'updated-%'", "666\n"},
           {"SELECT count(*) FROM w WHERE v LIKE 'row-%'", "1334\n"},
           {"SELECT min(id), max(id) FROM w", "1|2000\n"},
           {"SELECT id, v FROM w WHERE id IN (1, 3, 1000, 1001, 1998, 2000) ORDER BY id",
            "1|row-1\n3|updated-3\n1000|row-1000\n1001|row-1001\n1998|updated-1998\n2000|row-2000\n"},
           {"PRAGMA journal_mode; PRAGMA user_version", "wal\n0\n"},
           {"PRAGMA integrity_check; PRAGMA cipher_integrity_check", "ok\n"},
       }},
      {"fts-vec.db",
       raw_key_statement(),
       {
           {"SELECT count(*), sum(length(body)) FROM chunks", "200|11087\n"},
           {"SELECT body FROM chunks WHERE id IN (1, 200) ORDER BY id",
            "blue blue cold between light small garden\nwalked field morning the light small quiet field a winter\n"},
           {"SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'lantern'", "45\n"},
           {"SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'walk'", "103\n"},
           {"SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'walked'", "103\n"},
           {"SELECT group_concat(rowid) FROM (SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH 'river AND lantern' "
            "ORDER BY rowid)",
            "43,55,66,76,121,131,142,156,159,174,185,187,193,194\n"},
           {"INSERT INTO chunks_fts(chunks_fts) VALUES ('integrity-check')", ""},
           {"PRAGMA user_version; PRAGMA journal_mode; PRAGMA page_count", "0\ndelete\n24\n"},
           {"SELECT count(*) FROM sqlite_master", "17\n"},
           {"SELECT name, seq FROM sqlite_sequence ORDER BY name", "vecs_chunks|1\nvecs_rowids|50\n"},
           {"PRAGMA integrity_check; PRAGMA cipher_integrity_check", "ok\n"},
       }},
      {"passphrase.db",
       "PRAGMA key = 'correct horse battery staple';",
       {
           {"SELECT rowid, x FROM p ORDER BY rowid", "1|alpha\n2|beta\n3|gamma\n"},
           {"PRAGMA kdf_iter; PRAGMA cipher_kdf_algorithm", "256000\nPBKDF2_HMAC_SHA512\n"},
           {"PRAGMA page_count; PRAGMA integrity_check; PRAGMA cipher_integrity_check", "2\nok\n"},
       }},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    TempFolder folder;
    fs::path path = file.name == std::string("wal-crash.db") ? copy_fixture(folder, {"wal-crash.db", "wal-crash.db-wal"})
                                                             : copy_fixture(folder, {file.name});
    Db db(path.string());
    EXPECT_EQ(db.query(file.keying), "ok\n");
    for (const auto& expectation : file.expectations) {
      EXPECT_EQ(db.query(expectation.sql), expectation.rows) << expectation.sql;
    }
  }
}

TEST_F(SqlCipher4Fixtures, WalCrashImageIsCheckpointedAtCloseAndTheFileAloneIsEmpty) {
  fs::path path = copy_fixture(folder_, {"wal-crash.db", "wal-crash.db-wal"});
  {
    Db db(path.string());
    db.run(raw_key_statement());
    EXPECT_EQ(db.query("SELECT count(*) FROM w"), "2000\n");
  }
  EXPECT_FALSE(fs::exists(folder_ / "wal-crash.db-wal"));
  EXPECT_EQ(fs::file_size(path), 45056u);
  {
    Db db(path.string());
    db.run(raw_key_statement());
    EXPECT_EQ(db.query("SELECT count(*), sum(length(v)) FROM w; PRAGMA integrity_check"), "2000|17557\nok\n");
  }

  TempFolder alone;
  fs::path lone = copy_fixture(alone, {"wal-crash.db"});
  Db db(lone.string());
  db.run(raw_key_statement());
  EXPECT_EQ(db.query("SELECT count(*) FROM sqlite_master; PRAGMA journal_mode"), "0\nwal\n");
}

TEST_F(SqlCipher4Fixtures, WritesKeepTheFileReadable) {
  fs::path path = copy_fixture(folder_, {"rollback.db"});
  {
    Db db(path.string());
    db.run(raw_key_statement());
    db.run("DELETE FROM items WHERE id = 2; INSERT INTO items(name) VALUES ('epsilon');");
  }
  Db db(path.string());
  db.run(raw_key_statement());
  EXPECT_EQ(db.query("SELECT * FROM items ORDER BY id"), "1|alpha\n3|gamma\n5|epsilon\n");
  EXPECT_EQ(db.query("SELECT * FROM audit ORDER BY id"), "1|4|delta\n2|2|beta\n");
  EXPECT_EQ(db.query("SELECT name, seq FROM sqlite_sequence"), "items|5\n");
  EXPECT_EQ(db.query("PRAGMA integrity_check; PRAGMA cipher_integrity_check"), "ok\n");
}

TEST_F(SqlCipher4Fixtures, RawKeyWithSaltOverridesTheFile) {
  fs::path path = copy_fixture(folder_, {"rollback.db"});
  struct Case {
    const char* salt;
    const char* rows;
  } cases[] = {
      {"d4b05d6f5edda824aa4a2a160add728c", "500\n"},
      {"00000000000000000000000000000000", "error: file is not a database"},
  };
  for (const auto& c : cases) {
    Db db(path.string());
    db.run(key_statement(std::string(kKeyHex) + c.salt));
    EXPECT_EQ(db.query("SELECT count(*) FROM t"), c.rows) << c.salt;
  }
}

TEST_F(SqlCipher4Fixtures, VecTableAnswersKnnQueries) {
  const std::string vec0 = vec0_library();
  TAVRIN_NEED_PEER(!vec0.empty(), "vec0.so beside the tests", test::setup_step::npm("sqlite-vec-linux-x64@0.1.9"));
  fs::path path = copy_fixture(folder_, {"fts-vec.db"});
  Db db(path.string());
  db.run(raw_key_statement());
  sqlite3_enable_load_extension(db.get(), 1);
  char* message = nullptr;
  ASSERT_EQ(sqlite3_load_extension(db.get(), vec0.c_str(), "sqlite3_vec_init", &message), SQLITE_OK) << message;
  EXPECT_EQ(db.query("SELECT count(*) FROM vecs"), "50\n");
  EXPECT_EQ(db.query("SELECT rowid, vec_to_json(embedding) FROM vecs WHERE rowid = 13"),
            "13|[0.375000,-0.250000,0.750000,0.375000]\n");
  std::istringstream rows(db.query("SELECT rowid, distance FROM vecs WHERE embedding MATCH '[0.25, -0.5, 0.5, 0.125]' "
                                   "AND k = 4 ORDER BY distance"));
  const std::pair<int, double> expected[] = {
      {13, 0.450693905353546}, {28, 0.484122931957245}, {35, 0.515388190746307}, {10, 0.599478960037231}};
  for (const auto& [rowid, distance] : expected) {
    std::string line;
    ASSERT_TRUE(std::getline(rows, line));
    EXPECT_EQ(std::stoi(line.substr(0, line.find('|'))), rowid);
    EXPECT_NEAR(std::stod(line.substr(line.find('|') + 1)), distance, 1e-6);
  }
}

}  // namespace sqlcipher4_fixtures_test
}  // namespace tavrin::database::engine::testing
