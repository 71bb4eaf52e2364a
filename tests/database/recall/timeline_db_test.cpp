// The timeline database's open (folder, earlier name, key, settings, migrations), its schema's rules and
// the shared handle's one-open-at-a-time cell.
#include "database/recall/timeline_db.hpp"

#include <sstream>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "../encrypted_test_support.hpp"
#include "database/connection.hpp"
#include "database/db.hpp"
#include "database/encrypted/key_files.hpp"
#include "database/recall/migrations.hpp"

namespace tavrin::database::recall {
namespace timeline_db_test {

namespace fs = std::filesystem;
using testing::EncryptedTest;
using testing::on;

class TimelineDbTest : public EncryptedTest {
 protected:
  fs::path db_dir() const { return data_root() / "profiles/u1/timeline/data/.db"; }
  Result<DatabaseHandle> open_timeline() { return run_current_thread(open_timeline_database_in(db_dir())); }

  static std::vector<std::string> migrations(DatabaseHandle& db) {
    auto names = on(db, [](Connection& c) { return c.query_text("SELECT group_concat(name, ' ') FROM _migrations"); });
    EXPECT_TRUE(names) << names.error().what();
    std::vector<std::string> out;
    std::istringstream words(names.value_or(""));
    for (std::string word; words >> word;) out.push_back(word);
    return out;
  }
  static std::string text(DatabaseHandle& db, std::string sql) {
    auto value = on(db, [sql](Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(value) << value.error().what() << "\n" << sql;
    return value.value_or("<error>");
  }
  static void exec(DatabaseHandle& db, std::string sql) {
    auto done = on(db, [sql](Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error().what() << "\n" << sql;
  }
};

// The search's read connections are keyed like the handle's own: they read what it wrote, write nothing,
// and close with it.
TEST_F(TimelineDbTest, ReadersReadTheKeyedFileAndWriteNothing) {
  auto db = run_current_thread(open_timeline_database_in(db_dir(), 2));
  ASSERT_TRUE(db) << db.error().what();
  exec(*db, "INSERT INTO ui_events (timestamp, kind, text_content) VALUES ('2026-01-05T09:00:00+00:00', 'key', 'typed')");
  const std::vector<DatabaseHandle> readers = db->readers();
  ASSERT_EQ(readers.size(), 2u);
  for (DatabaseHandle reader : readers) {
    EXPECT_EQ(text(reader, "SELECT text_content FROM ui_events"), "typed");
    auto write = on(reader, [](Connection& c) { return c.exec("DELETE FROM ui_events"); });
    ASSERT_FALSE(write);
    EXPECT_TRUE(write.error().what().contains("readonly")) << write.error().what();
  }
  EXPECT_TRUE(db->close());
  for (const DatabaseHandle& reader : readers) EXPECT_TRUE(reader.closed());
}

TEST_F(TimelineDbTest, FreshOpenCreatesAnEncryptedMigratedFileAndAReopenRunsNothing) {
  {
    auto db = open_timeline();
    ASSERT_TRUE(db) << db.error().what();
    // The stored record of a fresh file: the six schema migrations, then the rebuild for this SQLite.
    const std::vector<std::string> expected = {
        "0002_recall.sql", "0003_recall_indexes.sql", "0004_recall_app_index.sql", "0005_recall_frame_julianday.sql",
        "0006_recall_activities.sql", "0007_activity_revision_floor.sql", timeline_reindex_migration_name()};
    EXPECT_EQ(migrations(*db), expected);
    EXPECT_EQ(text(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(text(*db, "SELECT CAST(foreign_keys AS TEXT) FROM pragma_foreign_keys"), "1");
    exec(*db, "UPDATE _migrations SET applied_at = 'first'");
  }
  EXPECT_FALSE(encrypted::is_plaintext_sqlite_file(db_dir() / "timeline.sqlite").value());
  EXPECT_TRUE(fs::exists(db_dir() / "timeline.sqlite.key"));

  auto again = open_timeline();
  ASSERT_TRUE(again) << again.error().what();
  // Nothing ran again: every record is the first open's.
  EXPECT_EQ(text(*again, "SELECT group_concat(DISTINCT applied_at) FROM _migrations"), "first");
  EXPECT_EQ(migrations(*again).size(), TIMELINE_MIGRATIONS.size() + 1);
}

// A closure that throws inside the transaction it began fails its call, which the timeline's users report
// in their own form; its write is rolled back and the handle serves the next call.
TEST_F(TimelineDbTest, AThrowingClosureFailsItsCallAndKeepsTheHandle) {
  auto db = open_timeline();
  ASSERT_TRUE(db) << db.error().what();
  auto throwing = [](Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(c.exec("BEGIN IMMEDIATE; CREATE TABLE probe (v INTEGER); INSERT INTO probe VALUES (1)"));
    throw std::out_of_range("vector::_M_range_check");
  };
  auto thrown = run_current_thread(db->call(throwing));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(timeline_call_error(thrown.error()).what(), "recall sqlite call: database closure threw: vector::_M_range_check");
  EXPECT_EQ(text(*db, "SELECT CAST(count(*) AS TEXT) FROM sqlite_master WHERE name = 'probe'"), "0");
  exec(*db, "CREATE TABLE probe (v INTEGER)");
  EXPECT_EQ(text(*db, "SELECT CAST(count(*) AS TEXT) FROM sqlite_master WHERE name = 'probe'"), "1");
}

TEST_F(TimelineDbTest, AnEarlierFileMovesToTheCurrentNameWithItsLogAndKey) {
  fs::create_directories(db_dir());
  const fs::path legacy = db_dir() / "recall.sqlite";
  {
    auto old = open(legacy);  // encrypted under the earlier name, with its own key file
    ASSERT_TRUE(old) << old.error().what();
    exec(*old, "PRAGMA journal_mode=WAL; CREATE TABLE kept (v TEXT); INSERT INTO kept VALUES ('from before');");
  }
  auto db = open_timeline();
  ASSERT_TRUE(db) << db.error().what();
  EXPECT_EQ(text(*db, "SELECT v FROM kept"), "from before");
  for (const char* name : {"recall.sqlite", "recall.sqlite-wal", "recall.sqlite-shm", "recall.sqlite.key"}) {
    EXPECT_FALSE(fs::exists(db_dir() / name)) << name;
  }
}

TEST_F(TimelineDbTest, AnExistingCurrentFileWinsOverAnEarlierOne) {
  ASSERT_TRUE(open_timeline());
  std::ofstream(db_dir() / "recall.sqlite") << "not a database";
  auto db = open_timeline();
  ASSERT_TRUE(db) << db.error().what();
  EXPECT_EQ(file_bytes(db_dir() / "recall.sqlite"), "not a database");
}

TEST_F(TimelineDbTest, AFailingMigrationFailsTheOpenAndTheSharedCellTriesAgain) {
  {
    auto db = open(db_dir() / "timeline.sqlite");
    ASSERT_TRUE(db) << db.error().what();
    // Migration 0006 creates this table without IF NOT EXISTS.
    exec(*db, "CREATE TABLE activity_segments (id INTEGER)");
  }
  int opens = 0;
  SharedTimelineDb shared([&]() -> Task<Result<DatabaseHandle>> {
    ++opens;
    co_return co_await open_timeline_database_in(db_dir());
  });
  auto first = run_current_thread(shared.get());
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().what().starts_with("recall run migrations: ")) << first.error().what();
  {
    auto db = open(db_dir() / "timeline.sqlite");
    ASSERT_TRUE(db);
    exec(*db, "DROP TABLE activity_segments");
  }
  auto second = run_current_thread(shared.get());
  ASSERT_TRUE(second) << second.error().what();
  auto third = run_current_thread(shared.get());
  ASSERT_TRUE(third);
  EXPECT_EQ(opens, 2);  // the failure was not kept; the success is
  // Migrations before the failing one stayed recorded: the resumed open ran the rest.
  EXPECT_EQ(migrations(*third).size(), TIMELINE_MIGRATIONS.size() + 1);
}

TEST_F(TimelineDbTest, ConcurrentFirstCallersShareOneOpen) {
  int opens = 0;
  SharedTimelineDb shared([&]() -> Task<Result<DatabaseHandle>> {
    ++opens;
    co_return co_await open_timeline_database_in(db_dir());
  });
  auto both = [&]() -> Task<Status> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto a = shared.get();
    auto b = shared.get();
    auto [first, second] = co_await (std::move(a) && std::move(b));
    if (!first || !second) co_return fail("an open failed");
    co_return Status{};
  };
  ASSERT_TRUE(run_current_thread(both()));
  EXPECT_EQ(opens, 1);
}

// The quit closes the shared handle: with its readers gone first, the last connection folds the log into
// the file and removes it, what was written stays, and nothing opens the file again.
TEST_F(TimelineDbTest, ClosingTheSharedHandleLeavesNoLogAndOpensNothingAgain) {
  int opens = 0;
  SharedTimelineDb shared([&]() -> Task<Result<DatabaseHandle>> {
    ++opens;
    co_return co_await open_timeline_database_in(db_dir(), kTimelineSearchReaders);
  });
  ASSERT_TRUE(shared.close());  // nothing open yet: nothing to do
  EXPECT_FALSE(run_current_thread(shared.get()));  // and a closed cell opens nothing
  SharedTimelineDb used([&]() -> Task<Result<DatabaseHandle>> {
    ++opens;
    co_return co_await open_timeline_database_in(db_dir(), kTimelineSearchReaders);
  });
  {
    auto db = run_current_thread(used.get());
    ASSERT_TRUE(db) << db.error().what();
    exec(*db, "INSERT INTO ui_events (timestamp, kind, text_content) VALUES ('2026-01-05T09:00:00+00:00', 'key', 'kept')");
    DatabaseHandle reader = db->readers().front();
    EXPECT_EQ(text(reader, "SELECT text_content FROM ui_events"), "kept");
    ASSERT_TRUE(fs::exists(db_dir() / "timeline.sqlite-wal"));
  }
  ASSERT_TRUE(used.close());
  EXPECT_FALSE(fs::exists(db_dir() / "timeline.sqlite-wal"));
  EXPECT_FALSE(fs::exists(db_dir() / "timeline.sqlite-shm"));
  auto late = run_current_thread(used.get());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().what(), connection_closed_error().what());
  EXPECT_EQ(opens, 1);
  auto reopened = open_timeline();
  ASSERT_TRUE(reopened) << reopened.error().what();
  EXPECT_EQ(text(*reopened, "SELECT text_content FROM ui_events"), "kept");
}

class TimelineSchemaTest : public TimelineDbTest {
 protected:
  void SetUp() override {
    auto db = open_timeline();
    ASSERT_TRUE(db) << db.error().what();
    db_ = std::move(*db);
  }
  std::string count(const std::string& from) { return text(*db_, "SELECT CAST(count(*) AS TEXT) FROM " + from); }
  std::optional<DatabaseHandle> db_;
};

TEST_F(TimelineSchemaTest, DeletingAFrameTakesItsRowsAndIndexEntryAndFreesItsActivity) {
  exec(*db_, R"sql(
INSERT INTO frames (id, timestamp, app_name, full_text) VALUES (1, '2026-01-05T09:00:00+00:00', 'Editor', 'running budgets');
INSERT INTO ocr_text (frame_id, text) VALUES (1, 'budget');
INSERT INTO elements (frame_id, source, text) VALUES (1, 'ax', 'Budget tab');
INSERT INTO activity_segments (start_at, end_at, title, summary, representative_frame_id, updated_at)
  VALUES ('2026-01-05T09:00:00+00:00', '2026-01-05T09:15:00+00:00', 't', 's', 1, '2026-01-05T09:15:00+00:00');
)sql");
  // Stemmed: "run" and "budget" find "running budgets".
  EXPECT_EQ(count("frames_fts WHERE frames_fts MATCH 'run budget'"), "1");
  exec(*db_, "UPDATE frames SET app_name = 'Writer' WHERE id = 1");
  EXPECT_EQ(count("frames_fts WHERE frames_fts MATCH 'app_name:editor'"), "0");
  EXPECT_EQ(count("frames_fts WHERE frames_fts MATCH 'app_name:writer'"), "1");
  exec(*db_, "DELETE FROM frames WHERE id = 1");
  EXPECT_EQ(count("ocr_text"), "0");
  EXPECT_EQ(count("elements"), "0");
  EXPECT_EQ(count("frames_fts WHERE frames_fts MATCH 'budget'"), "0");
  EXPECT_EQ(text(*db_, "SELECT coalesce(representative_frame_id, 'null') FROM activity_segments"), "null");
}

TEST_F(TimelineSchemaTest, AnActivityNeedsAPositiveSpan) {
  struct Case {
    const char* start;
    const char* end;
    bool accepted;
  };
  const Case cases[] = {
      {"2026-01-05T09:00:00+00:00", "2026-01-05T09:00:00+00:00", false},
      {"2026-01-05T09:00:00+00:00", "2026-01-05T08:59:00+00:00", false},
      {"2026-01-05T09:00:00+00:00", "2026-01-05T09:00:00.000001+00:00", true},
      {"not a time", "2026-01-05T09:00:00+00:00", false},
  };
  for (const Case& c : cases) {
    const std::string start = c.start, end = c.end;
    auto inserted = on(*db_, [start, end](Connection& conn) -> Status {
      TAVRIN_ASSIGN_OR_RETURN(Statement stmt,
                              conn.prepare("INSERT INTO activity_segments (start_at, end_at, title, summary, updated_at) "
                                           "VALUES (?1, ?2, 't', 's', ?2)"));
      TAVRIN_RETURN_IF_ERROR(stmt.bind(1, start));
      TAVRIN_RETURN_IF_ERROR(stmt.bind(2, end));
      return stmt.run();
    });
    EXPECT_EQ(bool(inserted), c.accepted) << c.start << " .. " << c.end;
  }
}

TEST(TimelineMigrations, TheRevisionFloorStartsAtTheExistingCursor) {
  for (bool with_row : {false, true}) {
    auto conn = Connection::open(std::string(":memory:"));
    ASSERT_TRUE(conn);
    std::size_t before_floor = 0;
    while (TIMELINE_MIGRATIONS[before_floor].name != "0007_activity_revision_floor.sql") ++before_floor;
    ASSERT_TRUE(run_migrations(*conn, TIMELINE_MIGRATIONS.first(before_floor)));
    if (with_row) {
      ASSERT_TRUE(conn->exec("INSERT INTO activity_processing_state (id, eligible_since, cursor) "
                             "VALUES (1, '2026-01-01T00:00:00+00:00', '2026-01-02T00:00:00+00:00')"));
    }
    ASSERT_TRUE(run_migrations(*conn, TIMELINE_MIGRATIONS));
    auto rows = conn->query_text("SELECT coalesce(group_concat(revision_since), 'none') FROM activity_processing_state");
    ASSERT_TRUE(rows) << rows.error().what();
    EXPECT_EQ(*rows, with_row ? "2026-01-02T00:00:00+00:00" : "none");
  }
}

// A migrated file holds the schema's indexes and no others.
TEST(TimelineMigrations, TheIndexesAreTheSchemasOwn) {
  auto conn = Connection::open(std::string(":memory:"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run_migrations(*conn, TIMELINE_MIGRATIONS));
  auto names = conn->query_text(
      "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
      "ORDER BY name)");
  ASSERT_TRUE(names) << names.error().what();
  EXPECT_EQ(*names,
            "idx_activity_segments_end idx_activity_segments_start idx_audio_chunks_device_name "
            "idx_audio_chunks_timestamp idx_audio_transcriptions_chunk idx_elements_frame_id idx_elements_on_screen "
            "idx_frames_app_name_timestamp idx_frames_app_window idx_frames_content_hash idx_frames_julianday "
            "idx_frames_timestamp idx_meeting_transcript_segments_meeting idx_ocr_text_frame_id");
}

}  // namespace timeline_db_test
}  // namespace tavrin::database::recall
