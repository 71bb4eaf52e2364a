// Crash images in both parameter sets, tampered files, and several processes writing one database.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "database/engine/engine_test_support.hpp"

namespace tavrin::database::engine::testing {
namespace recovery_test {

constexpr const char* kSpillingTransaction =
    "PRAGMA cache_size = 10; BEGIN; "
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
    "INSERT INTO w(v) SELECT 'plain-marker-' || i FROM n; UPDATE w SET v = v || '-updated'; COMMIT;";

constexpr const char* kJournalSetup =
    "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 10;"
    "CREATE TABLE j(id INTEGER PRIMARY KEY, v TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
    "INSERT INTO j(v) SELECT 'old-' || i FROM n;";
constexpr const char* kJournalChange = "BEGIN; UPDATE j SET v = 'new-' || id; INSERT INTO j(v) SELECT v FROM j;";
constexpr const char* kJournalCheck = "SELECT count(*), sum(v LIKE 'old-%') FROM j; PRAGMA integrity_check;";

// Runs the helper with `setup` and `body` and kills it once it is ready; the files stay as it left them.
void run_and_kill(const fs::path& database, const std::string& setup, const std::string& body) {
  Child writer = start_helper("script", {database.string(), setup, body, "1", "hold"});
  ASSERT_TRUE(writer.wait_for("ready")) << writer.output();
  writer.kill_hard();
  writer.wait();
}

fs::path copy_set(const fs::path& database, const fs::path& folder, std::initializer_list<const char*> suffixes) {
  fs::create_directories(folder);
  const fs::path copy = folder / database.filename();
  copy_file_over(database, copy);
  for (const char* suffix : suffixes) {
    if (fs::exists(database.string() + suffix)) copy_file_over(database.string() + suffix, copy.string() + suffix);
  }
  return copy;
}

class EngineRecovery : public ::testing::Test {
 protected:
  void SetUp() override { require_engine(); }
  TempFolder folder_;
};

TEST_F(EngineRecovery, KilledWritersLeaveImagesThatRecoverInBothParameterSets) {
  for (int compatibility : {4, 3}) {
    SCOPED_TRACE(compatibility);
    const std::string key = keying(compatibility);
    TempFolder folder;

    // WAL: committed transactions survive, whether spilled and rewritten in place or not.
    const fs::path wal_db = folder / "wal.db";
    run_and_kill(wal_db, key + kWalSetup + kWalBatch + kWalBatch, kSpillingTransaction);
    const fs::path wal_copy = copy_set(wal_db, folder / "wal-copy", {"-wal"});
    EXPECT_FALSE(file_contains(wal_copy.string() + "-wal", "plain-marker"));
    {
      Db db(wal_copy.string());
      db.run(key);
      EXPECT_EQ(db.query("SELECT count(*), sum(v LIKE '%-updated') FROM w; PRAGMA integrity_check"),
                "3040|3040\nok\n");
    }

    // Rollback journal: the transaction in flight is rolled back to the exact old content.
    const fs::path journal_db = folder / "journal.db";
    run_and_kill(journal_db, key + kJournalSetup, kJournalChange);
    ASSERT_TRUE(fs::exists(journal_db.string() + "-journal"));
    EXPECT_FALSE(file_contains(journal_db.string() + "-journal", "old-1"));
    const fs::path journal_copy = copy_set(journal_db, folder / "journal-copy", {"-journal"});
    {
      Db db(journal_copy.string());
      db.run(key);
      EXPECT_EQ(db.query(kJournalCheck), "2000|2000\nok\n");
    }
    EXPECT_FALSE(fs::exists(journal_copy.string() + "-journal"));

    // A journal record that does not authenticate ends the playback there; nothing unauthenticated
    // reaches the database.
    const fs::path tampered = copy_set(journal_db, folder / "tampered", {"-journal"});
    flip_byte(tampered.string() + "-journal", 512 + 4 + 100);
    {
      Db db(tampered.string());
      db.run(key);
      // Playback stopped at the first record, so the change was not rolled back.
      EXPECT_NE(db.query(kJournalCheck), "2000|2000\nok\n");
      EXPECT_EQ(db.query("PRAGMA cipher_integrity_check"), "");
    }
    EXPECT_FALSE(fs::exists(tampered.string() + "-journal"));
  }
}

TEST_F(EngineRecovery, RollbackBySameConnectionRestoresSpilledPages) {
  for (int compatibility : {4, 3}) {
    SCOPED_TRACE(compatibility);
    TempFolder folder;
    Db db((folder / "j.db").string());
    db.run(keying(compatibility) + kJournalSetup + kJournalChange);
    db.run("SAVEPOINT inner_change; DELETE FROM j WHERE id % 2 = 0; ROLLBACK TO inner_change; ROLLBACK;");
    EXPECT_EQ(db.query(kJournalCheck), "2000|2000\nok\n");
  }
}

TEST_F(EngineRecovery, TamperedPagesAndFramesNeverReadAsData) {
  struct Case {
    const char* name;
    const char* file;
    std::uintmax_t offset;
    const char* sql;
    std::string rows;
    int code;  // extended result code of `sql`
  } cases[] = {
      {"page 1", "rollback.db", 200, "SELECT count(*) FROM t", "error: file is not a database", SQLITE_NOTADB},
      {"interior page", "rollback.db", 59 * 4096 + 500, "PRAGMA integrity_check", "error: disk I/O error",
       SQLITE_IOERR_DATA},
      // Frame 10 is in the second transaction: the log ends before it, after the first.
      {"WAL frame", "wal-crash.db-wal", 32 + 9 * (24 + 4096) + 24 + 100, "SELECT count(*) FROM w", "1000\n",
       SQLITE_OK},
      {"WAL frame header", "wal-crash.db-wal", 32 + 9 * (24 + 4096) + 4, "SELECT count(*) FROM w", "1000\n",
       SQLITE_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string database = std::string(c.file).starts_with("wal") ? "wal-crash.db" : c.file;
    for (const char* name : {"rollback.db", "wal-crash.db", "wal-crash.db-wal"}) {
      copy_file_over(fixtures_folder() / "sqlcipher4" / name, folder / name);
    }
    flip_byte(folder / c.file, c.offset);
    Db db((folder / database).string());
    db.run(key_statement(kKeyHex));
    EXPECT_TRUE(db.query(c.sql).ends_with(c.rows)) << db.query(c.sql);
    EXPECT_EQ(db.exec(c.sql), c.code);
  }
}

// Re-sums every frame of a WAL, as someone who changed a frame and knows the (unkeyed) checksum would.
void rechain_wal(const fs::path& wal, int page_size) {
  std::string bytes = read_file(wal);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const bool big_endian = (data[3] & 1) != 0;
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 | std::uint32_t{data[at + 2]} << 8 |
           data[at + 3];
  };
  auto word = [&](std::size_t at) {
    return big_endian ? be32(at)
                      : std::uint32_t{data[at + 3]} << 24 | std::uint32_t{data[at + 2]} << 16 |
                            std::uint32_t{data[at + 1]} << 8 | data[at];
  };
  std::uint32_t sum[2] = {be32(24), be32(28)};
  auto add = [&](std::size_t at, std::size_t size) {
    for (std::size_t i = 0; i < size; i += 8) {
      sum[0] += word(at + i) + sum[1];
      sum[1] += word(at + i + 4) + sum[0];
    }
  };
  const std::size_t frame_size = 24 + static_cast<std::size_t>(page_size);
  for (std::size_t frame = 32; frame + frame_size <= bytes.size(); frame += frame_size) {
    add(frame, 8);
    add(frame + 24, static_cast<std::size_t>(page_size));
    for (int k = 0; k < 8; ++k) bytes[frame + 16 + k] = static_cast<char>(sum[k / 4] >> (24 - 8 * (k % 4)));
  }
  std::ofstream(wal, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(EngineRecovery, IntegrityCheckCoversTheLog) {
  constexpr int kPage = 4096;
  constexpr std::uintmax_t kFrame2 = 32 + (24 + kPage);
  // A changed frame is reported whether or not its checksums were mended to chain again.
  struct Case {
    const char* name;
    bool change;
    bool rechain;
  } cases[] = {{"untouched", false, false}, {"changed", true, false}, {"changed and re-summed", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path path = folder / "w.db";
    // The writer stays open, so the log is not checkpointed away.
    Db writer(path.string());
    writer.run(key_statement(kKeyHex) + kWalSetup + kWalBatch + kWalBatch);
    const fs::path wal = path.string() + "-wal";
    if (c.change) flip_byte(wal, kFrame2 + 24 + 100);
    if (c.rechain) rechain_wal(wal, kPage);
    const std::string frame = read_file(wal).substr(kFrame2, 4);
    const auto pgno = std::uint32_t{static_cast<unsigned char>(frame[2])} << 8 | static_cast<unsigned char>(frame[3]);

    Db reader(path.string());
    reader.run(key_statement(kKeyHex));
    EXPECT_EQ(reader.query("PRAGMA cipher_integrity_check"),
              c.change ? "HMAC verification failed for WAL frame 2 (page " + std::to_string(pgno) + ")\n" : "");
  }
}

// The stored image of the last frame of each page in the current log (page 1 aside), by page number.
std::map<std::uint32_t, std::string> logged_pages(const fs::path& wal, int page_size) {
  const std::string bytes = read_file(wal);
  const std::size_t frame_size = 24 + static_cast<std::size_t>(page_size);
  std::map<std::uint32_t, std::string> pages;
  for (std::size_t at = 32; at + frame_size <= bytes.size(); at += frame_size) {
    if (bytes.compare(at + 8, 8, bytes, 16, 8) != 0) break;
    std::uint32_t pgno = 0;
    for (int k = 0; k < 4; ++k) pgno = pgno << 8 | static_cast<unsigned char>(bytes[at + k]);
    if (pgno != 1) pages[pgno] = bytes.substr(at + 24, static_cast<std::size_t>(page_size));
  }
  return pages;
}

constexpr const char* kManyPages =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
    "INSERT INTO w(v) SELECT printf('plain-marker-%04d-', i) || hex(randomblob(60)) FROM n;"
    "UPDATE w SET v = v || '-updated' WHERE id % 3 = 0;";

// A checkpoint moves each page into the file in the stored form the log holds, without encrypting it
// again; the file then reads back whole after a close, here and with the other implementation.
TEST_F(EngineRecovery, ACheckpointMovesLoggedPagesIntoTheFileAsStored) {
  for (int compatibility : {4, 3}) {
    SCOPED_TRACE(compatibility);
    const int page_size = compatibility == 3 ? 1024 : 4096;
    TempFolder folder;
    const fs::path path = folder / "c.db";
    std::map<std::uint32_t, std::string> logged;
    {
      Db db(path.string());
      db.run(keying(compatibility) + kWalSetup + kManyPages);
      logged = logged_pages(path.string() + "-wal", page_size);
      ASSERT_GT(logged.size(), 10u);
      EXPECT_EQ(db.query("PRAGMA wal_checkpoint(PASSIVE)").substr(0, 2), "0|");
      const std::string file = read_file(path);
      std::vector<std::uint32_t> rewritten;
      for (const auto& [pgno, image] : logged) {
        const std::size_t at = (pgno - 1) * static_cast<std::size_t>(page_size);
        if (file.size() < at + image.size() || file.compare(at, image.size(), image) != 0) rewritten.push_back(pgno);
      }
      EXPECT_EQ(rewritten, std::vector<std::uint32_t>{});
      db.run(kManyPages);
    }
    EXPECT_FALSE(file_contains(path, "plain-marker"));
    Db again(path.string());
    again.run(keying(compatibility));
    EXPECT_EQ(again.query("SELECT count(*), sum(v LIKE '%-updated') FROM w; PRAGMA integrity_check; "
                          "PRAGMA cipher_integrity_check"),
              "800|266\nok\n");
    if (compatibility == 3 && oracle_available()) {
      EXPECT_EQ(run_oracle(path, "PRAGMA cipher_compatibility = 3;\n" + key_statement(kKeyHex) +
                                     "\nSELECT count(*) FROM w; PRAGMA integrity_check;")
                    .out,
                "800\nok\n");
    }
  }
}

// A checkpoint stopped part way (some pages moved, one torn, the rest old) leaves the log whole, and the
// next open replays it over the file.
TEST_F(EngineRecovery, ACheckpointCutShortIsFinishedFromTheLog) {
  constexpr int kPage = 4096;
  const fs::path path = folder_ / "cut.db";
  Db writer(path.string());
  writer.run(keying(4) + kWalSetup + kWalBatch);
  writer.run("PRAGMA wal_checkpoint(TRUNCATE)");
  writer.run(kManyPages);
  const fs::path before = copy_set(path, folder_ / "before", {"-wal"});
  ASSERT_EQ(writer.query("PRAGMA wal_checkpoint(PASSIVE)").substr(0, 2), "0|");
  const std::string moved = read_file(path);
  std::string cut = read_file(before);
  ASSERT_LE(cut.size(), moved.size());
  cut.resize(moved.size());
  const std::size_t pages = moved.size() / kPage;
  ASSERT_GT(pages, 8u);
  // The first half moved, one page torn in its middle, the rest as before the checkpoint.
  cut.replace(0, pages / 2 * kPage, moved, 0, pages / 2 * kPage);
  cut.replace(pages / 2 * kPage, kPage / 2, moved, pages / 2 * kPage, kPage / 2);
  std::ofstream(before, std::ios::binary | std::ios::trunc).write(cut.data(), static_cast<std::streamsize>(cut.size()));

  Db recovered(before.string());
  recovered.run(keying(4));
  EXPECT_EQ(recovered.query("SELECT count(*), sum(v LIKE '%-updated') FROM w; PRAGMA integrity_check"),
            "420|140\nok\n");
  recovered.close();
  Db reopened(before.string());
  reopened.run(keying(4));
  EXPECT_EQ(reopened.query("SELECT count(*) FROM w; PRAGMA integrity_check; PRAGMA cipher_integrity_check"),
            "420\nok\n");
}

int note_log_frames(void* frames, sqlite3*, const char*, int count) {
  *static_cast<int*>(frames) = count;
  return SQLITE_OK;
}

// A frame's checksum chains from the frame before it as it is on disk. One connection spills frames of a
// transaction it rolls back; another then commits over the same frame numbers, up to each of the spilled
// frames in turn; the first connection's next commit must chain from what the other wrote, or recovery
// would end the log before it and lose that commit.
TEST_F(EngineRecovery, ACommitAfterAnotherConnectionsChainsFromWhatThatOneWrote) {
  // Returns the frames the other connection's first commit ended at and the frames the rollback left;
  // with `target`, the other connection then commits up to that frame before the first one commits.
  auto run = [](int target) -> std::pair<int, int> {
    TempFolder folder;
    const fs::path path = folder / "turns.db";
    Db first(path.string());
    Db second(path.string());
    first.run(keying(4) + kWalSetup +
              "CREATE TABLE one(id INTEGER PRIMARY KEY, n INTEGER); INSERT INTO one VALUES (1, 0);");
    second.run(keying(4) + "PRAGMA wal_autocheckpoint = 0;");
    int frames = 0;
    sqlite3_wal_hook(second.get(), note_log_frames, &frames);
    second.run("UPDATE one SET n = n + 1");
    const int committed = frames;
    // Larger than the page cache: its pages go to the log before the rollback drops them.
    first.run("PRAGMA cache_size = 10; BEGIN IMMEDIATE; INSERT INTO w(v) VALUES (randomblob(200000)); ROLLBACK;");
    const int spilled = static_cast<int>((fs::file_size(path.string() + "-wal") - 32) / (24 + 4096));
    if (target == 0) return {committed, spilled};
    // One page per commit, so the log ends at every frame in turn.
    while (frames < target) second.run("UPDATE one SET n = n + 1");
    EXPECT_EQ(frames, target);
    first.run("INSERT INTO w(v) VALUES ('after the other connection')");

    const fs::path image = copy_set(path, folder / "image", {"-wal"});
    Db recovered(image.string());
    recovered.run(keying(4));
    EXPECT_EQ(recovered.query("SELECT count(*) FROM w; SELECT n FROM one; PRAGMA integrity_check"),
              "1\n" + std::to_string(target - committed + 1) + "\nok\n");
    return {committed, spilled};
  };
  const auto [committed, spilled] = run(0);
  ASSERT_GT(spilled, committed + 10);
  for (int target = committed + 1; target <= spilled; ++target) {
    SCOPED_TRACE(target);
    run(target);
  }
}

// A connection's commits chain from its own last commit frame without reading it back, but only while
// the log it wrote that frame into is still the log: after another connection restarts it and commits up
// to the same frame number, the next commit chains from what that one wrote. Every commit must survive
// recovery from the log alone.
TEST_F(EngineRecovery, CommitsChainAcrossTurnsOfTheWriteLockAndRestartsOfTheLog) {
  for (const char* restart : {"", "PRAGMA wal_checkpoint(RESTART);", "PRAGMA wal_checkpoint(TRUNCATE);"}) {
    SCOPED_TRACE(restart);
    TempFolder folder;
    const fs::path path = folder / "turns.db";
    Db first(path.string());
    Db second(path.string());
    first.run(keying(4) + kWalSetup + "CREATE TABLE one(id INTEGER PRIMARY KEY, n INTEGER); INSERT INTO one VALUES (1, 0);");
    second.run(keying(4) + "PRAGMA wal_autocheckpoint = 0;");
    int frames = 0;
    sqlite3_wal_hook(first.get(), note_log_frames, &frames);
    for (int i = 0; i < 3; ++i) first.run("INSERT INTO w(v) VALUES ('own')");
    const int own_end = frames;
    sqlite3_wal_hook(second.get(), note_log_frames, &frames);
    second.run(restart);
    // One page per commit: the log reaches the frame number of the first connection's last commit.
    do {
      second.run("UPDATE one SET n = n + 1");
    } while (frames < own_end);
    const std::string updates = second.query("SELECT n FROM one");
    first.run("INSERT INTO w(v) VALUES ('after'); INSERT INTO w(v) VALUES ('again')");

    const fs::path image = copy_set(path, folder / "image", {"-wal"});
    Db recovered(image.string());
    recovered.run(keying(4));
    EXPECT_EQ(recovered.query("SELECT count(*) FROM w; SELECT n FROM one; PRAGMA integrity_check"),
              "5\n" + updates + "ok\n");
  }
}

// A transaction that spilled its pages and rolled back leaves frames past the log's end; another
// connection then commits over those frame numbers and beyond, and the first reads. Nothing of the rolled
// back transaction may reach the file after the other's commit.
TEST_F(EngineRecovery, FramesOfARolledBackTransactionNeverLandOverAnotherConnectionsCommit) {
  const fs::path path = folder_ / "spill.db";
  Db first(path.string());
  Db second(path.string());
  first.run(keying(4) + kWalSetup + "CREATE TABLE one(id INTEGER PRIMARY KEY, v BLOB);");
  second.run(keying(4) + "PRAGMA wal_autocheckpoint = 0;");
  // An empty log: the rollback then reads nothing back from it.
  first.run("PRAGMA wal_checkpoint(TRUNCATE)");
  first.run("PRAGMA cache_size = 10; BEGIN IMMEDIATE; INSERT INTO w(v) VALUES (randomblob(200000)); ROLLBACK;");
  second.run("INSERT INTO one(v) VALUES (randomblob(400000))");
  EXPECT_EQ(first.query("SELECT count(*), sum(length(v)) FROM one"), "1|400000\n");

  const fs::path image = copy_set(path, folder_ / "image", {"-wal"});
  Db recovered(image.string());
  recovered.run(keying(4));
  EXPECT_EQ(recovered.query("SELECT count(*), sum(length(v)) FROM one; SELECT count(*) FROM w; PRAGMA integrity_check"),
            "1|400000\n0\nok\n");
}

TEST_F(EngineRecovery, ThreeProcessesWriteOneWalDatabase) {
  const fs::path path = folder_ / "shared.db";
  {
    Db db(path.string());
    db.run(keying(3) + "PRAGMA journal_mode = WAL; CREATE TABLE c(id INTEGER PRIMARY KEY, writer TEXT, n INTEGER);");
  }
  std::vector<Child> writers;
  for (const char* name : {"A", "B", "C"}) {
    const std::string body = std::string("BEGIN IMMEDIATE; INSERT INTO c(writer, n) VALUES ('") + name +
                             "', (SELECT count(*) FROM c)); COMMIT;";
    writers.push_back(start_helper("script", {path.string(), keying(3), body, "40", "exit"}));
  }
  for (auto& writer : writers) {
    EXPECT_EQ(writer.wait(), 0) << writer.output();
  }
  {
    Db db(path.string());
    db.run(keying(3));
    EXPECT_EQ(db.query("SELECT writer, count(*) FROM c GROUP BY writer ORDER BY writer; "
                       "SELECT count(DISTINCT n), max(n) FROM c; PRAGMA integrity_check"),
              "A|40\nB|40\nC|40\n120|119\nok\n");
  }
  if (oracle_available()) {
    EXPECT_EQ(run_oracle(path, key_statement(kKeyHex) + "\nSELECT count(*) FROM c; PRAGMA integrity_check;").out,
              "120\nok\n");
  }
}

}  // namespace recovery_test
}  // namespace tavrin::database::engine::testing
