#include "database/vault/memory_db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/encrypted/encrypted_database_error.hpp"
#include "database/encrypted/key_files.hpp"
#include "database/vault/chunk_vectors.hpp"
#include "database/vault/migrations.hpp"
#include "encrypted_test_support.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::database::vault {
namespace memory_db_test {

namespace fs = std::filesystem;
using encrypted::EncryptedDatabaseError;

// ---- Schema ----

class MemorySchema : public ::testing::Test {
 protected:
  Connection conn;

  void SetUp() override {
    auto opened = Connection::open(std::string(":memory:"));
    ASSERT_TRUE(opened) << opened.error().what();
    conn = std::move(*opened);
    ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = ON"));
  }
  void migrate(std::span<const Migration> list = MEMORY_MIGRATIONS) {
    auto migrated = run_migrations(conn, list);
    ASSERT_TRUE(migrated) << migrated.error().what();
  }
  std::string text(std::string_view sql) {
    auto value = conn.query_text(sql);
    return value ? *value : "error: " + value.error().what();
  }
  std::int64_t count(std::string_view sql) {
    auto value = conn.query_int64(sql);
    return value ? *value : -1;
  }
  std::int64_t revision() {
    return std::stoll(text("SELECT value FROM radar_meta WHERE key = 'todos.learning_revision'"));
  }
};

TEST_F(MemorySchema, AFreshIndexHasEveryMigrationOnceAndItsSeedRows) {
  migrate();
  migrate();  // a second run applies nothing
  std::vector<std::string> expected;
  for (const Migration& m : MEMORY_MIGRATIONS) expected.emplace_back(m.name);
  std::vector<std::string> applied;
  auto rows = conn.prepare("SELECT name FROM _migrations ORDER BY rowid");
  ASSERT_TRUE(rows);
  while (rows->step().value_or(false)) applied.push_back(rows->get_text(0).value());
  EXPECT_EQ(applied, expected);
  EXPECT_EQ(text("SELECT group_concat(id || '|' || last_ts) FROM digest_cursor"), "1|1970-01-01T00:00:00Z");
  EXPECT_EQ(text("SELECT group_concat(key || '=' || value) FROM radar_meta"), "todos.learning_revision=0");
}

TEST_F(MemorySchema, ConstraintsRefuseWhatTheFormatForbids) {
  migrate();
  ASSERT_TRUE(conn.exec("INSERT INTO pages (id, slug, title) VALUES (1, 'a', 'A'), (2, 'b', 'B');"
                        "INSERT INTO links (src_page, dst_slug, anchor) VALUES (1, 'b', NULL)"));
  struct Case {
    std::string_view sql;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"INSERT INTO digest_cursor (id) VALUES (2)", "CHECK constraint failed"},
      {"INSERT INTO pages (slug, title) VALUES ('a', 'again')", "UNIQUE constraint failed: pages.slug"},
      {"INSERT INTO links (src_page, dst_slug, anchor) VALUES (1, 'b', '')", "UNIQUE constraint failed"},
      {"INSERT INTO links (src_page, dst_slug, anchor, link_type) VALUES (1, 'b', '', 'cites')", ""},
      {"INSERT INTO content_chunks (page_id, chunk_index, body) VALUES (9, 0, 'x')", "FOREIGN KEY constraint failed"},
      {"INSERT INTO radar_todo_mutes (sender_email, created_at, mode) VALUES ('x@y', 1, 'blocked')",
       "CHECK constraint failed"},
      {"INSERT INTO radar_todo_mutes (sender_email, created_at, previous_mode) VALUES ('z@y', 1, 'x')",
       "CHECK constraint failed"},
      {"INSERT INTO radar_todo_mutes (sender_email, created_at) VALUES ('ok@y', 1)", ""},
  };
  for (const Case& c : cases) {
    Status done = conn.exec(c.sql);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.sql << ": " << done.error().what();
    } else {
      ASSERT_FALSE(done) << c.sql;
      EXPECT_NE(done.error().what().find(c.error), std::string::npos) << c.sql << ": " << done.error().what();
    }
  }
  EXPECT_EQ(text("SELECT mode || '|' || ifnull(previous_mode, 'null') FROM radar_todo_mutes"), "mute|null");
}

TEST_F(MemorySchema, DeletingAPageTakesItsRowsAndLeavesInboundLinksDangling) {
  migrate();
  ASSERT_TRUE(conn.exec(
      "INSERT INTO pages (id, slug, title) VALUES (1, 'a', 'A'), (2, 'b', 'B');"
      "INSERT INTO content_chunks (page_id, chunk_index, body) VALUES (1, 0, 'hello world'), (2, 0, 'other text');"
      "INSERT INTO tags (page_id, tag) VALUES (1, 't');"
      "INSERT INTO links (src_page, dst_page, dst_slug) VALUES (1, 2, 'b'), (2, 1, 'a');"
      "INSERT INTO timeline_entries (page_id, occurred_at, kind, title) VALUES (1, '2025-01-01', 'k', 'x');"));
  EXPECT_EQ(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'hello'"), 1);

  ASSERT_TRUE(conn.exec("DELETE FROM pages WHERE slug = 'a'"));
  EXPECT_EQ(count("SELECT count(*) FROM content_chunks WHERE page_id = 1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'hello'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'other'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM timeline_entries"), 0);
  EXPECT_EQ(text("SELECT src_page || '|' || ifnull(dst_page, 'null') || '|' || dst_slug FROM links"), "2|null|a");
}

TEST_F(MemorySchema, LearningRevisionMovesOnlyWithWhatLearningReads) {
  migrate();
  ASSERT_TRUE(conn.exec(
      "INSERT INTO radar_todos (id, title, kind, status, source_kind, source_id, thread_id, created_at, updated_at)"
      " VALUES ('t1', 'Pay', 'bill', 'suggested', 'message', 'm1', 'th1', 1, 1)"));
  struct Step {
    std::string_view sql;
    int bump;
  };
  const Step steps[] = {
      {"INSERT INTO radar_messages (id, thread_id, account, internal_date, content_hash, first_seen_at, "
       "last_seen_at) VALUES ('m1', 'th1', 'me', 1, 'h', 1, 1)", 0},
      {"INSERT INTO radar_todo_feedback (todo_id, action, at) VALUES ('t1', 'dismiss', 5)", 1},
      {"UPDATE radar_messages SET label_ids_json = '[\"x\"]', is_unread = 1, last_seen_at = 9", 0},
      {"INSERT INTO radar_messages (id, thread_id, account, internal_date, content_hash, first_seen_at, "
       "last_seen_at) VALUES ('m2', 'th1', 'me', 2, 'h', 1, 1)", 1},
      {"UPDATE radar_messages SET from_email = 'a@b' WHERE id = 'm2'", 1},
      {"UPDATE radar_todos SET title = 'Pay now' WHERE id = 't1'", 1},  // the feedback has no title snapshot
      {"UPDATE radar_todo_feedback SET action = 'undo' WHERE todo_id = 't1'", 1},
      {"INSERT INTO radar_todo_feedback (todo_id, action, at) VALUES ('t1', 'correction', 6)", 0},
      {"DELETE FROM radar_todo_feedback WHERE action = 'correction'", 0},
      {"INSERT INTO radar_todo_mutes (sender_email, created_at) VALUES ('a@b', 1)", 1},
      {"UPDATE radar_todo_mutes SET mode = 'normal'", 1},
  };
  for (const Step& step : steps) {
    const std::int64_t before = revision();
    ASSERT_TRUE(conn.exec(step.sql)) << step.sql;
    EXPECT_EQ(revision() - before, step.bump) << step.sql;
  }
}

TEST_F(MemorySchema, UpgradeStepsFillSnapshotsKeysAndMuteSources) {
  migrate(MEMORY_MIGRATIONS.first(2));
  ASSERT_TRUE(conn.exec(
      "INSERT INTO radar_messages (id, thread_id, account, from_email, is_from_me, internal_date, content_hash, "
      "first_seen_at, last_seen_at) VALUES ('m1', 'th1', 'me', 'old@x', 0, 1, 'h', 1, 1),"
      " ('m2', 'th1', 'me', 'new@x', 0, 2, 'h', 1, 1), ('m3', 'th1', 'me', 'me@x', 1, 3, 'h', 1, 1);"
      "INSERT INTO radar_todos (id, title, kind, status, person_email, amount, due_at, dedup_key, source_kind, "
      "source_id, thread_id, created_at, updated_at) VALUES"
      " ('t1', 'Bill', 'bill', 'suggested', ' Biller@X.com ', ' 12.00 ', NULL, 'old', 'thread', 'th1', 'th1', 1, 1),"
      " ('t2', 'Bill', 'bill', 'suggested', '  ', NULL, NULL, 'keep', NULL, NULL, NULL, 1, 1);"
      "INSERT INTO radar_todo_feedback (todo_id, action, reason, at) VALUES ('t1', 'dismiss', 'never_from_sender', 7);"
      "INSERT INTO radar_todo_mutes (sender_email, created_at) VALUES ('biller@x.com', 7), ('other@x', 7);"
      "INSERT INTO radar_meta (key, value) VALUES ('todos.enabled', 'false'), ('todos.pending_sources', '0'),"
      " ('todos.model', 'm');"));
  migrate();
  // The sender of a thread to-do is the newest message not sent by the user; a legacy mute finds the
  // never-from-sender review of the same moment by the to-do's person.
  EXPECT_EQ(text("SELECT title || '|' || kind || '|' || source_kind || '|' || sender_email FROM radar_todo_feedback"),
            "Bill|bill|thread|new@x");
  EXPECT_EQ(text("SELECT dedup_key FROM radar_todos WHERE id = 't1'"), "bill|biller@x.com#|biller@x.com|12.00");
  EXPECT_EQ(text("SELECT dedup_key FROM radar_todos WHERE id = 't2'"), "keep");
  EXPECT_EQ(text("SELECT group_concat(sender_email || '=' || ifnull(source_feedback_id, 'null') || '/' || mode, ',') "
                 "FROM (SELECT * FROM radar_todo_mutes ORDER BY sender_email)"),
            "biller@x.com=1/mute,other@x=null/mute");
  EXPECT_EQ(text("SELECT group_concat(key, ',') FROM radar_meta"), "todos.learning_revision");
}

TEST_F(MemorySchema, ChunkVectorsAnswerANearestNeighbourQuery) {
  migrate();
  auto vector = [](float first) {
    std::string json = "[" + std::to_string(first);
    for (int i = 1; i < 768; ++i) json += ",0";
    return json + "]";
  };
  for (auto [id, first] : {std::pair{1, 1.0f}, std::pair{2, 5.0f}}) {
    auto insert = conn.prepare("INSERT INTO chunk_vecs (chunk_id, embedding) VALUES (?1, ?2)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, id));
    ASSERT_TRUE(insert->bind(2, vector(first)));
    ASSERT_TRUE(insert->run());
  }
  auto knn = conn.prepare("SELECT chunk_id FROM chunk_vecs WHERE embedding MATCH ?1 AND k = ?2 ORDER BY distance");
  ASSERT_TRUE(knn);
  ASSERT_TRUE(knn->bind(1, vector(4.5f)));
  ASSERT_TRUE(knn->bind(2, 1));
  EXPECT_EQ(knn->query_int64().value_or(-1), 2);
}

// ---- Damage or not ----

TEST(MemoryDbDamage, OnlyDamageLeadsToARebuild) {
  using encrypted::MigrationCheckError;
  Error io_data("disk I/O error", "sqlite:" + std::to_string(SQLITE_IOERR_DATA));
  struct Case {
    const char* label;
    Error error;
    bool corrupt;
  };
  const Case cases[] = {
      {"malformed image in a cause", Error("database disk image is malformed").add_context("a").add_context("b"), true},
      {"malformed schema", Error("malformed database schema (x)"), true},
      {"unclean quick check", Error("integrity_check reported: *** page 3", std::string(kVaultIntegrityCode)), true},
      {"page failed authentication", io_data, true},
      {"legacy file corrupt inside the migration kind",
       encrypted::encrypted_database_error(EncryptedDatabaseError::Migration,
                                           encrypted::migration_check_error(MigrationCheckError::Legacy)),
       true},
      {"export check", encrypted::encrypted_database_error(EncryptedDatabaseError::Migration,
                                                           encrypted::migration_check_error(MigrationCheckError::Export)),
       false},
      {"key invalid over a malformed text",
       encrypted::encrypted_database_error(EncryptedDatabaseError::KeyInvalid,
                                           Error("database disk image is malformed")),
       false},
      {"unknown format", encrypted::encrypted_database_error(EncryptedDatabaseError::UnknownFormat), false},
      {"wrong key", Error("file is not a database").add_context("open sqlite at x"), false},
      {"case differs", Error("Database disk image is malformed"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_corrupt_database_error(c.error), c.corrupt) << c.label;
}

TEST(MemoryDbQuarantine, NamesTheFolderByUtcTimeAndMovesNothingMissing) {
  using namespace std::chrono;
  EXPECT_EQ(quarantine_name(sys_days{2025y / March / 14} + 8h + 15min + 2s + 999ms), ".db.corrupt-20250314T081502Z");
  testing::TempDir temp;
  EXPECT_TRUE(quarantine_corrupt_db(temp.path() / ".db", real_clock()));
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// Quarantines within one second (a rebuild that fails again at once) each keep their folder.
TEST(MemoryDbQuarantine, AClashWithinOneSecondTakesTheNextSuffix) {
  using namespace std::chrono;
  testing::TempDir temp;
  test::ManualClock clock(sys_days{2025y / March / 14} + 8h + 15min + 2s);
  auto read = [&](const char* folder) {
    std::ifstream in(temp.path() / folder / "memory.sqlite");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(temp.path() / ".db");
    std::ofstream(temp.path() / ".db" / "memory.sqlite") << "copy " << i;
    auto moved = quarantine_corrupt_db(temp.path() / ".db", clock);
    ASSERT_TRUE(moved) << moved.error().what();
    clock.advance(600ms);
  }
  EXPECT_EQ(read(".db.corrupt-20250314T081502Z"), "copy 0");
  EXPECT_EQ(read(".db.corrupt-20250314T081502Z-2"), "copy 1");
  EXPECT_EQ(read(".db.corrupt-20250314T081503Z"), "copy 2");
  EXPECT_FALSE(fs::exists(temp.path() / ".db"));
}

// ---- Opening ----

class MemoryDbOpen : public testing::EncryptedTest {
 protected:
  struct Health {
    int heartbeats = 0;
    int oks = 0;
    std::vector<std::string> errors;
  };
  std::shared_ptr<Health> health_ = std::make_shared<Health>();

  MemoryDbHealth health() {
    return {.heartbeat = [h = health_] { ++h->heartbeats; },
            .ok = [h = health_] { ++h->oks; },
            .error = [h = health_](const Error& e) { h->errors.push_back(outer_text(e)); }};
  }
  fs::path vault() const { return data_root() / "profiles" / "u1" / "memory" / "default"; }
  fs::path db_file() const { return vault() / ".db" / "memory.sqlite"; }

  Result<Db> open() { return run_current_thread(open_vault_index(vault(), health())); }
  // Opens, writes a page row, and closes the connection so the file can be changed under it.
  void make_index() {
    auto db = open();
    ASSERT_TRUE(db) << db.error().what();
    auto insert = [](Connection& c) { return c.exec("INSERT INTO pages (slug, title) VALUES ('p', 'P')"); };
    ASSERT_TRUE(run_current_thread(db->call(std::move(insert))));
    ASSERT_TRUE(db->connection().close());
  }
  std::vector<fs::path> quarantined() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(vault())) {
      if (entry.path().filename().string().starts_with(".db.corrupt-")) out.push_back(entry.path());
    }
    return out;
  }
  std::int64_t pages(const Db& db) {
    auto count = [](Connection& c) { return c.query_int64("SELECT count(*) FROM pages"); };
    return run_current_thread(db.call(std::move(count))).value_or(-1);
  }
};

TEST_F(MemoryDbOpen, AFreshVaultGetsAKeyedMigratedIndex) {
  auto db = open();
  ASSERT_TRUE(db) << db.error().what();
  EXPECT_TRUE(fs::exists(encrypted::key_file_path(db_file())));
  EXPECT_EQ(file_bytes(db_file()).substr(0, 15).find("SQLite format"), std::string::npos);  // not plaintext
  EXPECT_EQ(pages(*db), 0);
  EXPECT_EQ(health_->heartbeats, 1);
  EXPECT_EQ(health_->oks, 1);
  EXPECT_TRUE(health_->errors.empty());

  ASSERT_TRUE(db->connection().close());
  auto gone = [](Connection& c) { return c.query_int64("SELECT 1"); };
  auto after = run_current_thread(db->call(std::move(gone)));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().what(), "sqlite call: ConnectionClosed");
  run_current_thread(checkpoint_memory_db(*db));  // a gone connection is no error
}

// A vault linked into another folder (a synced one, say) keeps its index beside its pages there: the key file
// and marker are written in the folder the link names, and the index opens again with what it held.
TEST_F(MemoryDbOpen, ALinkedVaultKeepsItsIndexWhereTheLinkLeads) {
  const fs::path synced = temp() / "synced" / "notes";
  fs::create_directories(synced);
  fs::create_directories(vault().parent_path());
  fs::create_directory_symlink(synced, vault());
  make_index();
  EXPECT_TRUE(fs::is_regular_file(synced / ".db" / "memory.sqlite.key"));
  EXPECT_EQ(file_bytes(synced / ".db" / "memory.sqlite.encrypted"), "SQLCipher 1\n");
  EXPECT_TRUE(fs::is_symlink(vault()));
  auto again = open();
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(pages(*again), 1);
  EXPECT_TRUE(quarantined().empty());
}

// A closure that throws inside the transaction it began fails its call in the call's own form; the page it
// wrote is rolled back and the index serves the next call.
TEST_F(MemoryDbOpen, AThrowingClosureFailsItsCallAndKeepsTheIndex) {
  auto db = open();
  ASSERT_TRUE(db) << db.error().what();
  auto throwing = [](Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(c.exec("BEGIN DEFERRED; INSERT INTO pages (slug, title) VALUES ('p', 'P')"));
    throw std::bad_alloc();
  };
  auto thrown = run_current_thread(db->call(throwing));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().what(), "sqlite call: Error(\"database closure threw: std::bad_alloc\")");
  // A message with quotes or backslashes of its own is carried as it stands.
  auto quoted = run_current_thread(db->call([](Connection&) -> Status { return fail(R"(no "x" in C:\t)"); }));
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().what(), R"(sqlite call: Error("no "x" in C:\t"))");
  EXPECT_EQ(pages(*db), 0);
  auto insert = [](Connection& c) { return c.exec("INSERT INTO pages (slug, title) VALUES ('q', 'Q')"); };
  ASSERT_TRUE(run_current_thread(db->call(std::move(insert))));
  EXPECT_EQ(pages(*db), 1);
}

TEST_F(MemoryDbOpen, TheIndexFilesAreOwnerOnlyAlsoWhenAnOlderBuildLeftThemOpen) {
  auto mode_of = [](const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
  };
  const std::vector<fs::path> files = {db_file(), db_file().string() + "-wal", db_file().string() + "-shm"};
  auto expect_owner_only = [&] {
    EXPECT_EQ(mode_of(vault() / ".db"), 0700u);
    for (const fs::path& file : files) EXPECT_EQ(mode_of(file), 0600u) << file;
  };
  {
    auto db = open();
    ASSERT_TRUE(db) << db.error().what();
    auto insert = [](Connection& c) { return c.exec("INSERT INTO pages (slug, title) VALUES ('p', 'P')"); };
    ASSERT_TRUE(run_current_thread(db->call(std::move(insert))));
    expect_owner_only();
    ASSERT_TRUE(db->connection().close());
  }
  fs::permissions(vault() / ".db", fs::perms(0755));
  for (const fs::path& file : files) {
    std::ofstream(file, std::ios::app).flush();  // closing the engine may have taken its journals away
    fs::permissions(file, fs::perms(0644));
  }
  auto reopened = open();
  ASSERT_TRUE(reopened) << reopened.error().what();
  expect_owner_only();
  EXPECT_EQ(pages(*reopened), 1);
  ASSERT_TRUE(reopened->connection().close());
}

TEST_F(MemoryDbOpen, ThePageCacheHoldsEveryChunksVector) {
  EXPECT_EQ(vector_cache_kib(0, 768), 65536);
  EXPECT_EQ(vector_cache_kib(100'000, 768), 65536 + 330'000);  // 300,000 KiB of vectors and a tenth more
  auto cache_kib = [](const Db& db) {
    auto read = [](Connection& c) { return c.query_int64("PRAGMA cache_size"); };
    return -run_current_thread(db.call(std::move(read))).value_or(0);
  };
  {
    auto db = open();
    ASSERT_TRUE(db) << db.error().what();
    EXPECT_EQ(cache_kib(*db), 65536);
    auto fill = [](Connection& c) {
      return c.exec("INSERT INTO pages (slug, title) VALUES ('p', 'P');"
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
                    "INSERT INTO content_chunks (page_id, chunk_index, body) SELECT 1, i, 'x' FROM n;");
    };
    ASSERT_TRUE(run_current_thread(db->call(std::move(fill))));
    ASSERT_TRUE(db->connection().close());
  }
  auto reopened = open();
  ASSERT_TRUE(reopened) << reopened.error().what();
  EXPECT_EQ(cache_kib(*reopened), vector_cache_kib(10'000, kLegacyEmbedDim));
}

TEST_F(MemoryDbOpen, ADamagedIndexIsMovedAsideAndBuiltAfresh) {
  enum class Damage { truncated, tampered };
  for (Damage damage : {Damage::truncated, Damage::tampered}) {
    SCOPED_TRACE(damage == Damage::truncated ? "truncated" : "tampered");
    fs::remove_all(vault());
    make_index();
    const auto size = fs::file_size(db_file());
    ASSERT_GT(size, 4096u * 4);
    if (damage == Damage::truncated) {
      fs::resize_file(db_file(), 4096 * 2);
    } else {
      std::fstream file(db_file(), std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(4096 * 2 + 100);
      const std::string garbage(3000, '\x5a');
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    auto db = open();
    ASSERT_TRUE(db) << db.error().what();
    EXPECT_EQ(pages(*db), 0);
    auto moved = quarantined();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(fs::exists(moved[0] / "memory.sqlite"));
    EXPECT_TRUE(fs::exists(moved[0] / "memory.sqlite.key"));
    ASSERT_TRUE(db->connection().close());
  }
}

TEST_F(MemoryDbOpen, AKeyProblemIsReportedAndNeverQuarantined) {
  enum class Key { missing, foreign };
  for (Key key : {Key::missing, Key::foreign}) {
    SCOPED_TRACE(key == Key::missing ? "missing" : "foreign");
    fs::remove_all(vault());
    health_->errors.clear();
    make_index();
    const fs::path key_file = encrypted::key_file_path(db_file());
    if (key == Key::missing) {
      fs::remove(key_file);
    } else {
      // The key file of another database: it unseals, but its key does not open this file.
      fs::path other = data_root() / "profiles" / "u1" / "other" / "memory.sqlite";
      fs::create_directories(other.parent_path());
      auto opened = run_current_thread(open_memory_database(other, {}));
      ASSERT_TRUE(opened) << opened.error().what();
      ASSERT_TRUE(opened->connection().close());
      std::string foreign = file_bytes(encrypted::key_file_path(other));
      std::ofstream(key_file, std::ios::binary | std::ios::trunc) << foreign;
    }
    const std::string before = file_bytes(db_file());
    auto db = open();
    ASSERT_FALSE(db);
    EXPECT_FALSE(is_corrupt_database_error(db.error())) << db.error().what();
    EXPECT_TRUE(db.error().what().starts_with("open sqlite at " + db_file().string())) << db.error().what();
    EXPECT_TRUE(quarantined().empty());
    EXPECT_EQ(file_bytes(db_file()), before);
    EXPECT_EQ(health_->errors, std::vector<std::string>{"open sqlite at " + db_file().string()});
  }
}

TEST(MemoryDbOnce, ASecondOpenInTheProcessIsRefusedEvenAfterAFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The folders go before the exit: the scenario ends before std::exit runs.
  auto scenario = [] {
    testing::TempDir temp;
    fs::path blocker = temp.path() / "file";
    std::ofstream(blocker) << "x";
    std::vector<std::string> errors;
    MemoryDbHealth health{.heartbeat = {}, .ok = {}, .error = [&](const Error& e) { errors.push_back(e.what()); }};
    auto first = run_current_thread(Db::open(blocker / "vault", health));  // its .db cannot be created
    auto second = run_current_thread(Db::open(temp.path() / "vault", health));
    return !first && first.error().what().starts_with("create db dir ") && !second &&
           second.error().what() == kOpenedTwiceText && errors.size() == 2 && errors[1] == kOpenedTwiceText &&
           !fs::exists(temp.path() / "vault");
  };
  EXPECT_EXIT(std::exit(scenario() ? 0 : 1),
      ::testing::ExitedWithCode(0), "");
}

}  // namespace memory_db_test
}  // namespace tavrin::database::vault
