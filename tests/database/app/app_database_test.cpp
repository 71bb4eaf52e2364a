#include "database/app/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "database/app/settings_batch.hpp"
#include "database/db.hpp"
#include "database/db_test_support.hpp"
#include "database/encrypted/encrypted_open.hpp"
#include "database/encrypted/key_files.hpp"
#include "database/storage/sealed_file.hpp"
#include "database/storage_test_support.hpp"
#include "platform/account_context.hpp"
#include "support/run_program.hpp"

namespace tavrin::database::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::TempDir;

// The key files and the data-protection key live in the test's own XDG folders, and the database files
// in its own app data root.
class AppDatabaseFiles : public testing::StorageTest {
 protected:
  fs::path profile_file(const std::string& profile) const { return data_root() / "profiles" / profile / "data/app.sqlite"; }

  // Keys for the running user's folders, for the opens that stand in for another connection or process.
  storage::DeviceFileKey keys_;
};

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

AppDatabase bare_database(const fs::path& file) {
  auto handle = DatabaseHandle::open(file.string());
  EXPECT_TRUE(handle);
  return AppDatabase(std::move(*handle), std::make_shared<SecretStoreState>());
}

Result<std::string> read_text(Connection& c, const std::string& sql) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, c.prepare(sql));
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return fail("no row");
  if (stmt.column_type(0) == ColumnType::Integer) {
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t value, stmt.get_int64(0));
    return std::to_string(value);
  }
  return stmt.get_text(0);
}

Result<std::string> query(const AppDatabase& db, std::string sql) {
  return db.connection().call_blocking([sql](Connection& c) { return read_text(c, sql); });
}

Task<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// A first open that takes a turn of the event loop and fails on the attempts listed in `failing`.
struct CountingOpener {
  fs::path file;
  std::vector<int> failing;
  std::shared_ptr<int> attempts = std::make_shared<int>(0);

  Task<Result<AppDatabase>> operator()() const {
    int attempt = ++*attempts;
    co_await yield_once();
    for (int f : failing) {
      if (f == attempt) co_return fail("attempt " + std::to_string(attempt) + " failed");
    }
    co_return bare_database(file);
  }
};

Task<void> open_into(AppDatabaseCell& cell, AppDatabaseCell::FirstOpen opener, Result<AppDatabase>* out) {
  *out = co_await cell.get_or_open(std::move(opener));
}

std::vector<Result<AppDatabase>> open_concurrently(AppDatabaseCell& cell, const CountingOpener& opener, int callers) {
  std::vector<Result<AppDatabase>> results(callers, fail("not run"));
  run_current_thread([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    for (auto& result : results) spawn(executor, open_into(cell, opener, &result));
  }());
  return results;
}

TEST(AppDatabaseCell, ConcurrentFirstCallersShareOneOpen) {
  TempDir dir;
  AppDatabaseCell cell;
  CountingOpener opener{dir / "app.sqlite", {}};
  auto results = open_concurrently(cell, opener, 10);
  EXPECT_EQ(*opener.attempts, 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->secret_store(), results[0]->secret_store());
  }
  EXPECT_TRUE(cell.filled());
  // Filled: later calls never run the opener again.
  auto later = run_current_thread(cell.get_or_open(opener));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->secret_store(), results[0]->secret_store());
  EXPECT_EQ(*opener.attempts, 1);
}

TEST(AppDatabaseCell, FailedAttemptPassesTheTurnToTheNextCaller) {
  TempDir dir;
  AppDatabaseCell cell;
  CountingOpener opener{dir / "app.sqlite", {1}};
  auto results = open_concurrently(cell, opener, 3);
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().what(), "attempt 1 failed");
  ASSERT_TRUE(results[1]);
  ASSERT_TRUE(results[2]);
  EXPECT_EQ(results[2]->secret_store(), results[1]->secret_store());
  EXPECT_EQ(*opener.attempts, 2);

  AppDatabaseCell both_fail;
  CountingOpener failing{dir / "other.sqlite", {1, 2}};
  results = open_concurrently(both_fail, failing, 3);
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(results[1].error().what(), "attempt 2 failed");
  EXPECT_TRUE(results[2]);
  EXPECT_EQ(*failing.attempts, 3);
}

// A first open whose caller gives up (a time-out around it) must not keep the gate shut, and a waiter
// that gives up must not take a turn it no longer wants.
TEST(AppDatabaseCell, AbandonedCallersGiveTheirTurnBack) {
  TempDir dir;
  AppDatabaseCell cell;
  AsyncEvent release_first;
  auto attempts = std::make_shared<int>(0);
  auto slow_opener = [&]() -> Task<Result<AppDatabase>> {
    ++*attempts;
    TAVRIN_CO_RETURN_IF_ERROR(co_await release_first.wait());
    co_return bare_database(dir / "app.sqlite");
  };

  Result<AppDatabase> holder = fail("not run"), quitter = fail("not run"), last = fail("not run");
  run_current_thread([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    spawn(executor, open_into(cell, slow_opener, &holder));
    co_await yield_once();
    quitter = co_await with_timeout(cell.get_or_open(slow_opener), std::chrono::milliseconds(1));
    spawn(executor, open_into(cell, slow_opener, &last));
    co_await yield_once();
    release_first.set();
  }());
  ASSERT_FALSE(quitter);
  EXPECT_EQ(quitter.error().code(), "timeout");
  ASSERT_TRUE(holder);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->secret_store(), holder->secret_store());
  EXPECT_EQ(*attempts, 1);

  AppDatabaseCell abandoned;
  auto timed_out = run_current_thread(with_timeout(abandoned.get_or_open(slow_opener), std::chrono::milliseconds(1)));
  ASSERT_FALSE(timed_out);
  auto next = run_current_thread(abandoned.get_or_open(CountingOpener{dir / "b.sqlite", {}}));
  EXPECT_TRUE(next) << next.error().what();
}

std::string error_text(const Result<AppDatabase>& result) { return result ? "open" : result.error().what(); }

// The start-up open failed: the uses after it run the open again, one attempt at a time, until one succeeds.
TEST(OpenedAppDatabase, AFailedOpenIsOpenedAgainByALaterUse) {
  TempDir dir;
  CountingOpener opener{dir / "app.sqlite", {1}};
  OpenedAppDatabase opened(fail("start-up open failed"));
  std::vector<std::string> seen;
  run_current_thread([&]() -> Task<void> {
    opened.retry_failed_open(co_await asio::this_coro::executor, opener);
    seen.push_back(error_text(opened.database()));
    seen.push_back(error_text(opened.database()));  // the attempt this started is still running
  }());
  EXPECT_EQ(*opener.attempts, 1);
  run_current_thread([&]() -> Task<void> {
    // The loop of the first run is gone: this run's takes the attempts.
    opened.retry_failed_open(co_await asio::this_coro::executor, opener);
    seen.push_back(error_text(opened.database()));
  }());
  EXPECT_EQ(*opener.attempts, 2);
  seen.push_back(error_text(opened.database()));
  seen.push_back(error_text(opened.database()));
  EXPECT_EQ(seen, (std::vector<std::string>{"start-up open failed", "start-up open failed", "attempt 1 failed",
                                            "open", "open"}));
  EXPECT_EQ(*opener.attempts, 2);

  // A handle filled in while an attempt runs stays the one connection; the attempt's is dropped.
  OpenedAppDatabase raced(fail("start-up open failed"));
  CountingOpener late{dir / "late.sqlite", {}};
  AppDatabase filled = bare_database(dir / "filled.sqlite");
  run_current_thread([&]() -> Task<void> {
    raced.retry_failed_open(co_await asio::this_coro::executor, late);
    EXPECT_FALSE(raced.database());
    raced.fill(filled);
  }());
  EXPECT_EQ(*late.attempts, 1);
  ASSERT_TRUE(raced.database());
  EXPECT_EQ(raced.database()->secret_store(), filled.secret_store());

  // Without the open to run again (no account: nothing could change), the failure stays as it is.
  OpenedAppDatabase kept(fail("tavrin_home unavailable; can't open app db"));
  EXPECT_EQ(error_text(kept.database()), "tavrin_home unavailable; can't open app db");
}

// A use that waits for the new attempt answers its outcome, failure or handle, and then the handle.
TEST(OpenedAppDatabase, AUseThatWaitsGetsTheNewAttemptsOutcome) {
  TempDir dir;
  CountingOpener opener{dir / "app.sqlite", {1}};
  OpenedAppDatabase opened(fail("start-up open failed"));
  std::vector<std::string> seen;
  run_current_thread([&]() -> Task<void> {
    opened.retry_failed_open(co_await asio::this_coro::executor, opener);
    for (int i = 0; i < 3; ++i) {
      Task<Result<AppDatabase>> waiting = opened.database_after_retry();
      seen.push_back(error_text(co_await std::move(waiting)));
    }
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"attempt 1 failed", "open", "open"}));
  EXPECT_EQ(*opener.attempts, 2);

  OpenedAppDatabase kept(fail("tavrin_home unavailable; can't open app db"));
  EXPECT_EQ(error_text(run_current_thread(kept.database_after_retry())), "tavrin_home unavailable; can't open app db");
}

TEST(AppDatabase, CallFailuresCarryTheCallPrefix) {
  TempDir dir;
  AppDatabase db = bare_database(dir / "app.sqlite");
  auto create = run_current_thread(db.call([](Connection& c) {
    return c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1);");
  }));
  ASSERT_TRUE(create);

  auto duplicate = run_current_thread(db.call([](Connection& c) { return c.exec("INSERT INTO t VALUES (1)"); }));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().what(), "app sqlite call: Error(\"UNIQUE constraint failed: t.id\")");
  EXPECT_EQ(duplicate.error().code(), "sqlite:1555");
  // A message with quotes or backslashes of its own is carried as it stands.
  auto quoted = run_current_thread(db.call([](Connection&) -> Status { return fail(R"(no "x" in C:\t)"); }));
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().what(), R"(app sqlite call: Error("no "x" in C:\t"))");

  auto after = run_current_thread(db.call([](Connection& c) { return read_text(c, "SELECT count(*) FROM t"); }));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "1");

  DatabaseHandle handle = db.connection();
  ASSERT_TRUE(handle.close());
  auto closed = run_current_thread(db.call([](Connection& c) { return c.exec("SELECT 1"); }));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().what(), "app sqlite call: ConnectionClosed");
}

// A closure that throws (here a JSON type error inside its transaction) fails its call in the call's own
// form; its writes are rolled back and the handle serves the next call.
TEST(AppDatabase, AThrowingClosureFailsItsCallAndKeepsTheConnection) {
  TempDir dir;
  AppDatabase db = bare_database(dir / "app.sqlite");
  ASSERT_TRUE(run_current_thread(db.call([](Connection& c) { return c.exec("CREATE TABLE t (v TEXT)"); })));

  auto throwing = [](Connection& c) -> Status {
    return with_immediate_transaction(c, [](Connection& tx) -> Status {
      TAVRIN_RETURN_IF_ERROR(tx.exec("INSERT INTO t VALUES ('written')"));
      return tx.exec("INSERT INTO t VALUES ('" + nlohmann::json(nullptr).get<std::string>() + "')");
    });
  };
  auto thrown = run_current_thread(db.call(throwing));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().what(),
            "app sqlite call: Error(\"database closure threw: [json.exception.type_error.302] type must be string, "
            "but is null\")");

  auto after = run_current_thread(db.call([](Connection& c) -> Result<std::string> {
    TAVRIN_RETURN_IF_ERROR(c.exec("INSERT INTO t VALUES ('next')"));
    return read_text(c, "SELECT group_concat(v) FROM t");
  }));
  ASSERT_TRUE(after) << after.error().what();
  EXPECT_EQ(*after, "next");
}

TEST_F(AppDatabaseFiles, FreshProfileIsCreatedPrivateAndFullyMigrated) {
  const fs::path file = profile_file("fresh");
  auto opened = run_current_thread(open_app_database_connection(file));
  ASSERT_TRUE(opened) << opened.error().what();
  AppDatabase db = std::move(*opened);

  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file.parent_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  std::string header(16, '\0');
  std::ifstream(file, std::ios::binary).read(header.data(), 16);
  EXPECT_NE(header, std::string("SQLite format 3\0", 16)) << "the app database must be encrypted";
  EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(file.string() + "-shm"), 0600u);
  EXPECT_EQ(query(db, "SELECT count(*) FROM _migrations").value_or("?"), "30");
  EXPECT_EQ(query(db, "PRAGMA busy_timeout").value_or("?"), "5000");
  EXPECT_EQ(query(db, "PRAGMA journal_mode").value_or("?"), "wal");
  EXPECT_EQ(query(db, "PRAGMA foreign_keys").value_or("?"), "1");
  EXPECT_EQ(query(db, "PRAGMA secure_delete").value_or("?"), "1");
  // A first start with no secrets stores a new key id and leaves the scrub pending.
  EXPECT_EQ(query(db, "SELECT count(*) FROM secret_encryption WHERE cleanup_pending=1").value_or("?"), "1");

  ASSERT_TRUE(run_current_thread(db.call([](Connection& c) {
    return c.exec("INSERT INTO chat_meta VALUES ('active', 'kept')");
  })));
  ASSERT_TRUE(db.connection().call_blocking(checkpoint_truncate));
  EXPECT_EQ(fs::file_size(file.string() + "-wal"), 0u);

  // A second set-up on the same file (a helper process) neither truncates nor migrates it again, and
  // narrows a file that someone widened.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto again = run_current_thread(open_app_database_connection(file));
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(query(*again, "SELECT v FROM chat_meta").value_or("?"), "kept");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(AppDatabaseFiles, FailuresNameTheStep) {
  const fs::path profiles = data_root() / "profiles";
  fs::create_directories(profiles / "linked");
  fs::create_directories(data_root() / "elsewhere");
  fs::create_directory_symlink(data_root() / "elsewhere", profiles / "linked/data");
  auto refused = run_current_thread(open_app_database_connection(profile_file("linked")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Refusing a reparse point or unexpected private path type");
  EXPECT_FALSE(fs::exists(data_root() / "elsewhere/app.sqlite"));

  fs::create_directories(profiles / "file-link/data");
  fs::create_symlink(data_root() / "elsewhere/target", profile_file("file-link"));
  auto file_refused = run_current_thread(open_app_database_connection(profile_file("file-link")));
  ASSERT_FALSE(file_refused);
  EXPECT_EQ(file_refused.error().what(), "Refusing a reparse point or unexpected private path type");

  EXPECT_EQ(prepare_private_parent_dir("app.sqlite").error().what(), "app database path has no parent: app.sqlite");

  // A file where a folder above the database must be: the folder's creation, over the system's error.
  std::ofstream(profiles / "blocked") << "a file";
  const fs::path blocked = profiles / "blocked/data/app.sqlite";
  EXPECT_EQ(prepare_private_parent_dir(blocked).error().what(),
            "create app db dir " + blocked.parent_path().string() + ": Not a directory (os error 20)");

  // An object a migration creates without IF NOT EXISTS already exists: the migration fails.
  const fs::path broken = profile_file("broken");
  fs::create_directories(broken.parent_path());
  {
    auto conn = run_current_thread(encrypted::open_encrypted_connection(broken, keys_));
    ASSERT_TRUE(conn) << conn.error().what();
    ASSERT_TRUE(conn->call_blocking([](Connection& c) { return c.exec("CREATE TABLE analytics_context (x)"); }));
  }
  auto failed = run_current_thread(open_app_database_connection(broken));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "app db migrations: table analytics_context already exists");
}

TEST_F(AppDatabaseFiles, CredentialCleanupScrubsOrReportsABusyCheckpoint) {
  const fs::path file = profile_file("cleanup");
  auto opened = run_current_thread(open_app_database_connection(file));
  ASSERT_TRUE(opened) << opened.error().what();
  AppDatabase db = std::move(*opened);
  auto prepare = [](Connection& c) {
    return c.exec(
        "CREATE TABLE filler (x);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
        "  INSERT INTO filler SELECT randomblob(4000) FROM n;"
        "DROP TABLE filler; UPDATE secret_encryption SET cleanup_pending=1; PRAGMA busy_timeout=0;");
  };
  ASSERT_TRUE(db.connection().call_blocking(prepare));

  // Another process holds a read transaction: the checkpoint cannot truncate the log.
  auto reader = run_current_thread(encrypted::open_encrypted_connection(file, keys_));
  ASSERT_TRUE(reader) << reader.error().what();
  ASSERT_TRUE(reader->call_blocking([](Connection& c) { return c.exec("BEGIN; SELECT count(*) FROM threads;"); }));
  ::testing::internal::CaptureStderr();
  run_current_thread(run_credential_cleanup(db));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[app-db] credential cleanup will retry on the next launch: app sqlite call: "
            "Error(\"credential cleanup checkpoint is busy\")\n");
  EXPECT_EQ(query(db, "SELECT cleanup_pending FROM secret_encryption").value_or("?"), "1");

  ASSERT_TRUE(reader->call_blocking([](Connection& c) { return c.exec("COMMIT"); }));
  ::testing::internal::CaptureStderr();
  run_current_thread(run_credential_cleanup(db));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(query(db, "SELECT cleanup_pending FROM secret_encryption").value_or("?"), "0");
  EXPECT_EQ(query(db, "PRAGMA freelist_count").value_or("?"), "0");

  // Nothing pending (no row at all, or the flag already 0): not even a checkpoint runs.
  ASSERT_TRUE(db.connection().call_blocking([](Connection& c) { return c.exec("DELETE FROM secret_encryption"); }));
  ASSERT_TRUE(db.connection().call_blocking(cleanup_secret_storage));
  EXPECT_GT(fs::file_size(file.string() + "-wal"), 0u);
}

TEST(PutSettingsBatch, WritesAllRowsUnderTheWriteLockOrNone) {
  TempDir dir;
  auto conn = Connection::open(dir / "app.sqlite");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(rename_app_migrations(*conn));

  auto put = [&](std::vector<std::pair<std::string, std::string>> rows) -> Result<std::string> {
    std::string statements;
    TAVRIN_RETURN_IF_ERROR(conn->set_trace([&](std::string_view sql) { statements += std::string(sql) + ";"; }));
    Status put = put_settings_batch(*conn, rows);
    TAVRIN_RETURN_IF_ERROR(conn->set_trace({}));
    if (!put) return fail(std::move(put).error());
    return statements;
  };
  auto first = put({{"radar.a", "1"}, {"radar.b", "2"}});
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_TRUE(first->starts_with("BEGIN IMMEDIATE;")) << *first;
  ASSERT_TRUE(put({{"radar.a", "3"}}));

  // The guard trigger refuses the second row: the first must not stay behind.
  auto refused = put({{"radar.c", "x"}, {"mcp.custom_servers", "[]"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Custom MCP configuration requires encrypted storage");
  EXPECT_TRUE(conn->autocommit());
  EXPECT_EQ(read_text(*conn, "SELECT group_concat(key || '=' || value) FROM (SELECT * FROM settings ORDER BY key)")
                .value_or("?"),
            "radar.a=3,radar.b=2");
  EXPECT_EQ(read_text(*conn, "SELECT count(*) FROM settings WHERE updated_at > 1700000000").value_or("?"), "2");
}

// The process's one open, against the account context of this test process.
Status add_meta_row(const AppDatabase& db, std::string key) {
  return db.connection().call_blocking([key](Connection& c) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(Statement insert, c.prepare("INSERT INTO chat_meta (k, v) VALUES (?1, 'kept')"));
    TAVRIN_RETURN_IF_ERROR(insert.bind(1, key));
    return insert.run();
  });
}

// Stands in for a helper process of the same profile (the MCP server mode): adds the row the environment
// names with a connection of its own and closes it. Runs only when the test below starts it.
TEST(AppDatabaseHelperChild, AddsARowAndCloses) {
  const char* path = std::getenv("TAVRIN_TEST_HELPER_APP_DB");
  if (path == nullptr) return;  // started by the test below only: alone it has nothing to do
  auto db = run_current_thread(open_app_database_connection(path));
  ASSERT_TRUE(db) << db.error().what();
  ASSERT_TRUE(add_meta_row(*db, std::getenv("TAVRIN_TEST_HELPER_ROW")));
  ASSERT_TRUE(db->connection().close());
}

// Whether another process sees a lock of this one on `file` (a process never sees its own).
bool locked_by_this_process(const fs::path& file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::_exit(held ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The program reads and prepares the app database beside its own connection (the key step and the set-up of
// the short-lived connections of sign-in, sign-out and the status checks) while helper processes use the
// file too. None of that may drop the locks of the process's connection: a helper closing last would take the
// file for unused, fold the log into it and delete the log and index that connection goes on using, which
// then neither sees the helpers' rows nor keeps its own.
TEST_F(AppDatabaseFiles, ReadsBesideTheProcessConnectionKeepItsLocksForHelperProcesses) {
  const fs::path file = profile_file("shared");
  auto opened = run_current_thread(open_app_database_connection(file));
  ASSERT_TRUE(opened) << opened.error().what();
  AppDatabase db = std::move(*opened);
  ASSERT_TRUE(add_meta_row(db, "a-process"));
  ASSERT_TRUE(locked_by_this_process(file));

  EXPECT_EQ(encrypted::is_plaintext_sqlite_file(file).value_or(true), false);
  EXPECT_TRUE(locked_by_this_process(file)) << "after reading the header";
  EXPECT_TRUE(create_private_database_file(file));
  EXPECT_TRUE(locked_by_this_process(file)) << "after preparing the file";
  auto beside = run_current_thread(open_app_database_connection(file));
  ASSERT_TRUE(beside) << beside.error().what();
  ASSERT_TRUE(beside->connection().close());
  EXPECT_TRUE(locked_by_this_process(file)) << "after a short-lived connection";

  auto helper = [&](const std::string& row) {
    test::ProgramRun run = test::run_program(fs::read_symlink("/proc/self/exe"),
                                             {"--gtest_filter=AppDatabaseHelperChild.*"},
                                             {{"TAVRIN_TEST_HELPER_APP_DB", file.string()}, {"TAVRIN_TEST_HELPER_ROW", row}});
    EXPECT_EQ(run.status, 0u) << run.out << run.err;
  };
  helper("b-helper");
  EXPECT_TRUE(fs::exists(file.string() + "-wal")) << "the log of an open connection was deleted";
  ASSERT_TRUE(add_meta_row(db, "c-process"));
  helper("d-helper");
  const std::string rows = "SELECT group_concat(k) FROM (SELECT k FROM chat_meta ORDER BY k)";
  EXPECT_EQ(query(db, rows).value_or("?"), "a-process,b-helper,c-process,d-helper");

  ASSERT_TRUE(db.connection().close());
  auto reopened = run_current_thread(open_app_database_connection(file));
  ASSERT_TRUE(reopened) << reopened.error().what();
  EXPECT_EQ(query(*reopened, rows).value_or("?"), "a-process,b-helper,c-process,d-helper");
}

TEST_F(AppDatabaseFiles, TheStartUpOpenServesTheProfileOfTheProcessAccount) {
  // Another test of the batch set this process's account: the test runs again in a process without one.
  if (platform::current_account_id()) return test::run_this_test_alone();

  auto missing = run_current_thread(open_app_database(app_database_path(), keys_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "tavrin_home unavailable; can't open app db");

  ASSERT_TRUE(platform::set_account_context("appdb-test"));
  const fs::path data = profile_file("appdb-test").parent_path();
  fs::create_directories(data);
  for (const char* name : {"metrics.db", "metrics.db-wal", "metrics.db-shm"}) {
    std::ofstream(data / name) << "old";
  }
  ASSERT_EQ(app_database_path().value_or(""), data / "app.sqlite");

  // The log protection runs after the open, for this profile; its failure is one fixed line and does
  // not fail the open.
  auto protected_profiles = std::make_shared<std::vector<fs::path>>();
  AppDatabaseOpenOptions options{.protect_legacy_run_logs = [protected_profiles](const fs::path& profile) -> Status {
    protected_profiles->push_back(profile);
    return fail("Some logs could not be protected; retry next launch");
  }};
  ::testing::internal::CaptureStderr();
  auto opened = run_current_thread(open_app_database(app_database_path(), keys_, std::move(options)));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << opened.error().what();
  EXPECT_EQ(*protected_profiles, std::vector<fs::path>{data.parent_path()});
  EXPECT_EQ(stderr_text, "[app-db] log protection incomplete; retrying next launch\n");
  EXPECT_TRUE(fs::exists(data / "app.sqlite"));
  EXPECT_FALSE(fs::exists(data / "metrics.db"));
  EXPECT_FALSE(fs::exists(data / "metrics.db-wal"));
  EXPECT_FALSE(fs::exists(data / "metrics.db-shm"));

  ASSERT_TRUE(run_current_thread(checkpoint_app_database(*opened)));
  EXPECT_EQ(fs::file_size(data / "app.sqlite-wal"), 0u);

  // Only files of those names go: a folder that bears one stays.
  fs::create_directory(data / "metrics.db");
  remove_legacy_metrics_db();
  EXPECT_TRUE(fs::is_directory(data / "metrics.db"));
}

// The options a process's start-up opens with seal the plain run logs an older version left in the profile.
TEST_F(AppDatabaseFiles, TheStartUpOpenSealsThePlainRunLogsOfTheProfile) {
  if (platform::current_account_id()) return test::run_this_test_alone();
  ASSERT_TRUE(platform::set_account_context("appdb-logs"));
  const fs::path runs = profile_file("appdb-logs").parent_path().parent_path() / "runs";
  fs::create_directories(runs);
  std::ofstream(runs / "run-1.log") << "plain log";

  auto opened = run_current_thread(open_app_database(app_database_path(), keys_, start_up_open_options(keys_)));
  ASSERT_TRUE(opened) << opened.error().what();
  auto sealed = storage::read_sealed_file_if_present(runs / "run-1.log", keys_);
  ASSERT_TRUE(sealed && *sealed) << "the run log was left plain";
  EXPECT_EQ((*sealed)->as_string_view(), "plain log");
}

}  // namespace
}  // namespace tavrin::database::app
