// Keying: the key forms, keys that do not open a file, the pragmas around the key, URI keys, plain
// files, and the statement sequences the storage layer sends.
#include <sqlite3.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "database/engine/engine.hpp"
#include "database/engine/engine_test_support.hpp"

namespace tavrin::database::engine::testing {
namespace keys_test {

constexpr const char* kZeroSalt = "00000000000000000000000000000000";

std::string compatibility_statement(int compatibility) {
  return compatibility == 3 ? "PRAGMA cipher_compatibility = 3;" : "";
}

// A database of the given parameter set holding p = ('alpha'), ('beta'), ('gamma').
fs::path make_database(const TempFolder& folder, int compatibility, const std::string& keying_sql) {
  const fs::path path = folder / ("v" + std::to_string(compatibility) + ".db");
  Db db(path.string());
  db.run(compatibility_statement(compatibility) + keying_sql);
  db.run("CREATE TABLE p(x); INSERT INTO p(x) VALUES ('alpha'), ('beta'), ('gamma');");
  return path;
}

class EngineKeys : public ::testing::Test {
 protected:
  void SetUp() override { require_engine(); }
  TempFolder folder_;
};

TEST_F(EngineKeys, EveryKeyFormRoundTripsInBothParameterSets) {
  const std::string forms[] = {
      key_statement(kKeyHex),
      key_statement(std::string(kKeyHex) + "0f1e2d3c4b5a69788796a5b4c3d2e1f0"),
      "PRAGMA key = 'correct horse battery staple';",
      // The x and the hex digits may be upper case.
      "PRAGMA key = \"X'000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F'\";",
  };
  for (int compatibility : {4, 3}) {
    for (const auto& form : forms) {
      SCOPED_TRACE(std::to_string(compatibility) + ": " + form);
      TempFolder folder;
      const fs::path path = make_database(folder, compatibility, form);
      EXPECT_FALSE(file_contains(path, "alpha"));
      EXPECT_FALSE(file_contains(path, "SQLite format 3"));
      EXPECT_EQ(fs::file_size(path) % (compatibility == 3 ? 1024 : 4096), 0u);
      Db db(path.string());
      EXPECT_EQ(db.query(compatibility_statement(compatibility) + form), "ok\n");
      EXPECT_EQ(db.query("SELECT group_concat(x) FROM p; PRAGMA integrity_check; PRAGMA cipher_integrity_check"),
                "alpha,beta,gamma\nok\n");
    }
  }
}

TEST_F(EngineKeys, KeysThatDoNotOpenTheFileFailAsNotADatabaseAndChangeNothing) {
  for (int compatibility : {4, 3}) {
    TempFolder folder;
    const fs::path path = make_database(folder, compatibility, key_statement(kKeyHex));
    const std::string before = read_file(path);
    const std::string cases[] = {
        key_statement(kOtherKeyHex),
        "",  // no key at all
        key_statement(std::string(kKeyHex) + kZeroSalt),
        "PRAGMA key = 'a passphrase';",
        compatibility == 3 ? "PRAGMA cipher_compatibility = 4;" + key_statement(kKeyHex)
                           : "PRAGMA cipher_compatibility = 3;" + key_statement(kKeyHex),
    };
    for (const auto& keying_sql : cases) {
      SCOPED_TRACE(std::to_string(compatibility) + ": " + keying_sql);
      Db db(path.string());
      if (!keying_sql.empty()) db.run(compatibility_statement(compatibility) + keying_sql);
      EXPECT_EQ(db.exec("SELECT count(*) FROM p"), SQLITE_NOTADB);
      EXPECT_EQ(db.query("SELECT count(*) FROM p"), "error: file is not a database");
      EXPECT_EQ(db.query("CREATE TABLE q(y)"), "error: file is not a database");
      // The right key still works on the same connection after the failures.
      EXPECT_EQ(db.query("PRAGMA cipher_compatibility = " + std::to_string(compatibility) + ";" + key_statement(kKeyHex)),
                "ok\n");
      EXPECT_EQ(db.query("SELECT count(*) FROM p"), "3\n");
    }
    EXPECT_EQ(read_file(path), before);
  }
}

TEST_F(EngineKeys, WrongKeysOnSqlCipher4FixturesFailAsNotADatabase) {
  const std::pair<const char*, std::string> cases[] = {
      {"rollback.db", key_statement(kOtherKeyHex)},
      {"fts-vec.db", key_statement(kOtherKeyHex)},
      {"passphrase.db", "PRAGMA key = 'correct horse battery stapler';"},
      {"passphrase.db", key_statement(kKeyHex)},
  };
  for (const auto& [name, keying_sql] : cases) {
    SCOPED_TRACE(name + (": " + keying_sql));
    copy_file_over(fixtures_folder() / "sqlcipher4" / name, folder_ / name);
    Db db((folder_ / name).string());
    EXPECT_EQ(db.query(keying_sql), "ok\n");
    EXPECT_EQ(db.query("SELECT count(*) FROM sqlite_master"), "error: file is not a database");
  }
}

TEST_F(EngineKeys, PlainFilesWorkWithoutAKeyAndRefuseOne) {
  const fs::path path = folder_ / "plain.db";
  {
    Db db(path.string());
    EXPECT_EQ(db.query("PRAGMA cipher_version"), "");
    db.run("PRAGMA journal_mode = WAL; CREATE TABLE p(x); INSERT INTO p VALUES ('visible');");
    EXPECT_EQ(db.query("SELECT x FROM p"), "visible\n");
  }
  EXPECT_EQ(read_file(path).substr(0, 15), "SQLite format 3");
  EXPECT_TRUE(file_contains(path, "visible"));
  const std::string before = read_file(path);
  {
    Db db(path.string());
    db.run(key_statement(kKeyHex));
    EXPECT_EQ(db.query("SELECT x FROM p"), "error: file is not a database");
  }
  EXPECT_EQ(read_file(path), before);

  // An in-memory database has no file: the key is ignored and the cipher answers nothing.
  Db memory(":memory:");
  EXPECT_EQ(memory.query(key_statement(kKeyHex) + "PRAGMA cipher_version"), "");
}

TEST_F(EngineKeys, PragmasAroundTheKey) {
  const fs::path path = make_database(folder_, 4, key_statement(kKeyHex));
  Db db(path.string());
  EXPECT_EQ(db.query("PRAGMA cipher_version"), "");
  EXPECT_EQ(db.query(key_statement(kKeyHex)), "ok\n");
  EXPECT_EQ(db.query("PRAGMA cipher_version"), "4.x compatible\n");
  EXPECT_EQ(db.query("PRAGMA cipher_log_level = ERROR; PRAGMA cipher_memory_security = ON; PRAGMA cipher_log = stderr"), "");
  EXPECT_EQ(db.query("PRAGMA cipher_compatibility; PRAGMA cipher_page_size; PRAGMA kdf_iter; "
                     "PRAGMA cipher_hmac_algorithm; PRAGMA cipher_kdf_algorithm"),
            "4\n4096\n256000\nHMAC_SHA512\nPBKDF2_HMAC_SHA512\n");
  EXPECT_EQ(db.query("PRAGMA cipher_salt").size(), 33u);
  EXPECT_EQ(db.query("PRAGMA mmap_size = 268435456"), "0\n");
  // One page layout only: asking for another fails instead of going unheard.
  EXPECT_EQ(db.query("PRAGMA cipher_plaintext_header_size; PRAGMA cipher_plaintext_header_size = 0"), "0\n");
  EXPECT_EQ(db.query("PRAGMA cipher_plaintext_header_size = 32"),
            "error: cipher_plaintext_header_size other than 0 is not supported");
  EXPECT_EQ(db.query("PRAGMA cipher_salt = \"x'00112233445566778899aabbccddeeff'\""),
            "error: cipher_salt cannot be set: the salt is stored in the database");

  // Once pages of this key are in SQLite's cache, neither the key nor the settings may change.
  EXPECT_EQ(db.query("SELECT count(*) FROM p"), "3\n");
  EXPECT_EQ(db.query(key_statement(kKeyHex)), "ok\n");
  EXPECT_EQ(db.query(key_statement(kOtherKeyHex)), "error: the key of a database in use cannot change");
  EXPECT_EQ(db.query("PRAGMA rekey = 'other'"), "error: rekey is not supported");
  EXPECT_EQ(db.query("PRAGMA cipher_page_size = 1024"),
            "error: cipher settings cannot change once the database is in use");
  EXPECT_EQ(db.query("PRAGMA cipher_compatibility = 5"), "error: cipher_compatibility must be 3 or 4");
  EXPECT_EQ(db.query("SELECT count(*) FROM p"), "3\n");
}

TEST_F(EngineKeys, UriParametersKeyTheFileAtOpen) {
  const fs::path v4 = make_database(folder_, 4, key_statement(kKeyHex));
  TempFolder other;
  const fs::path v3 = make_database(other, 3, key_statement(kKeyHex));
  const std::string uri4 = "file:" + v4.string();
  const std::string uri3 = "file:" + v3.string();
  for (const auto& uri : {uri4 + "?key=x%27" + std::string(kKeyHex) + "%27", uri4 + "?hexkey=" + std::string(kKeyHex),
                          uri3 + "?cipher_compatibility=3&key=x%27" + std::string(kKeyHex) + "%27"}) {
    SCOPED_TRACE(uri);
    Db db(uri);
    EXPECT_EQ(db.query("SELECT count(*) FROM p"), "3\n");
  }

  // ATTACH reads the schema at once, so an existing encrypted file needs its key in the URI.
  Db db(":memory:");
  EXPECT_EQ(db.query("ATTACH DATABASE '" + uri4 + "?hexkey=" + std::string(kKeyHex) + "' AS enc; "
                     "SELECT count(*) FROM enc.p"),
            "3\n");
  EXPECT_EQ(db.query("ATTACH DATABASE '" + v3.string() + "' AS late KEY 'ignored'"),
            "error: file is not a database");

  sqlite3* bad = nullptr;
  EXPECT_EQ(sqlite3_open_v2((uri4 + "?hexkey=xyz").c_str(), &bad, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr),
            SQLITE_CANTOPEN);
  sqlite3_close(bad);
}

TEST_F(EngineKeys, StorageKeyingSequencesOnNewAndExistingFiles) {
  const std::string key = key_statement(kKeyHex);
  // Part of the open path: busy timeout through the API, key, cipher_version, the proof, settings.
  auto open_checked = [&](const fs::path& path) {
    auto db = std::make_unique<Db>(path.string());
    EXPECT_EQ(sqlite3_busy_timeout(db->get(), 10000), SQLITE_OK);
    EXPECT_EQ(db->exec(key), SQLITE_OK);
    EXPECT_EQ(db->query("PRAGMA cipher_version"), "4.x compatible\n");
    EXPECT_EQ(db->query("SELECT count(*) FROM sqlite_master").empty(), false);
    EXPECT_EQ(db->exec("PRAGMA cipher_log_level=ERROR; PRAGMA cipher_memory_security=ON; PRAGMA temp_store=MEMORY;"),
              SQLITE_OK);
    return db;
  };
  // The pooled-connection hook: settings before the proof, busy timeout by pragma.
  auto open_hooked = [&](const fs::path& path) {
    auto db = std::make_unique<Db>(path.string());
    EXPECT_EQ(db->exec("PRAGMA busy_timeout=10000;"), SQLITE_OK);
    EXPECT_EQ(db->exec(key), SQLITE_OK);
    EXPECT_EQ(db->exec("PRAGMA cipher_log_level=ERROR; PRAGMA cipher_memory_security=ON; PRAGMA temp_store=MEMORY;"),
              SQLITE_OK);
    EXPECT_EQ(db->exec("SELECT count(*) FROM sqlite_master;"), SQLITE_OK);
    return db;
  };
  for (const auto& open : {std::function<std::unique_ptr<Db>(const fs::path&)>(open_checked),
                           std::function<std::unique_ptr<Db>(const fs::path&)>(open_hooked)}) {
    TempFolder folder;
    const fs::path path = folder / "store.sqlite";
    {
      auto db = open(path);
      db->run("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"
              "CREATE TABLE s(k TEXT PRIMARY KEY, v BLOB); INSERT INTO s VALUES ('device', randomblob(64));");
    }
    auto db = open(path);
    EXPECT_EQ(db->query("SELECT count(*), length(v) FROM s; PRAGMA page_size"), "1|64\n4096\n");
  }
}

TEST_F(EngineKeys, ConnectionsCreatingOneFileTogetherAgreeOnItsSalt) {
  const fs::path path = folder_ / "new.db";
  Db first(path.string());
  Db second(path.string());
  first.run(key_statement(kKeyHex));
  second.run(key_statement(kKeyHex));
  // Both derive their keys before the file has a salt.
  EXPECT_EQ(second.query("SELECT count(*) FROM sqlite_master"), "0\n");
  EXPECT_EQ(first.query("SELECT count(*) FROM sqlite_master"), "0\n");
  first.run("CREATE TABLE p(x); INSERT INTO p VALUES ('from first');");
  EXPECT_EQ(second.query("SELECT x FROM p"), "from first\n");
  second.run("INSERT INTO p VALUES ('from second');");
  EXPECT_EQ(first.query("SELECT group_concat(x, ', ') FROM p"), "from first, from second\n");
}

}  // namespace keys_test
}  // namespace tavrin::database::engine::testing
