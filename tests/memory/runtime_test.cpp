#include "memory/infra/runtime.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/vec.hpp"
#include "memory/infra/commands.hpp"
#include "memory/infra/state.hpp"
#include "memory/startup.hpp"
#include "memory/vault/jobs/digest.hpp"
#include "memory/vault/scan.hpp"
#include "memory/vault/write.hpp"
#include "memory_test_support.hpp"
#include "platform/framework/harness.hpp"
#include "support/account_database.hpp"
#include "support/eventually.hpp"
#include "support/odd_files.hpp"
#include "support/scoped_env.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::memory {
namespace runtime_test {

namespace fs = std::filesystem;
namespace fw = platform::framework;
using database::vault::Db;

// A runtime on the default vault, opened without the once-per-process guard.
class MemoryRuntimeTest : public testing::MemoryWorld {
 protected:
  fs::path vault_root() const { return memory_root() / "default"; }

  MemoryRuntime open_runtime() {
    auto db = run_current_thread(database::vault::open_vault_index(vault_root(), {}));
    EXPECT_TRUE(db) << db.error().what();
    auto timeline = database::DatabaseHandle::open(":memory:");
    EXPECT_TRUE(timeline) << timeline.error().what();
    return MemoryRuntime{std::move(*db), std::move(*timeline), vault_root(), {}};
  }
  static Status exec(const Db& db, std::string sql) {
    auto run = [sql](database::Connection& c) { return c.exec(sql); };
    return run_current_thread(db.call(std::move(run)));
  }
  static std::string text(const Db& db, std::string sql) {
    auto run = [sql](database::Connection& c) { return c.query_text(sql); };
    auto value = run_current_thread(db.call(std::move(run)));
    return value ? *value : "error: " + value.error().what();
  }
  std::vector<fs::path> quarantined() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(vault_root())) {
      if (entry.path().filename().string().starts_with(".db.corrupt-")) out.push_back(entry.path());
    }
    return out;
  }
};

// Scans answering in turn from `answers`.
VaultScan scripted_scan(std::vector<Result<std::size_t>> answers, std::shared_ptr<int> calls) {
  auto shared = std::make_shared<std::vector<Result<std::size_t>>>(std::move(answers));
  return [shared, calls](const VaultHandle&) -> Task<Result<std::size_t>> {
    co_return (*shared)[static_cast<std::size_t>((*calls)++)];
  };
}

TEST_F(MemoryRuntimeTest, DamageMetByTheScanRebuildsTheIndexAndScansAgain) {
  MemoryRuntime runtime = open_runtime();
  ASSERT_TRUE(exec(runtime.db, "INSERT INTO pages (slug, title) VALUES ('old', 'Old')"));
  auto calls = std::make_shared<int>(0);
  Error damage = Error("Error(\"database disk image is malformed\")").add_context("sqlite call");
  ::testing::internal::CaptureStderr();
  auto scanned = run_current_thread(
      scan_vault_bootstrap(runtime, scripted_scan({fail(damage), std::size_t{3}}, calls), std::nullopt));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(scanned) << scanned.error().what();
  EXPECT_EQ(*calls, 2);
  EXPECT_EQ(text(scanned->db, "SELECT CAST(count(*) AS TEXT) FROM pages"), "0");  // the new index
  EXPECT_EQ(quarantined().size(), 1u);
  EXPECT_NE(printed.find("memory::scan_vault hit malformed sqlite (sqlite call: Error(\"database disk image is "
                         "malformed\")); rebuilding derived index\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("memory::scan_vault rebuilt and indexed 3 page(s)\n"), std::string::npos) << printed;
}

TEST_F(MemoryRuntimeTest, ScanFailuresEndTheStartUpWithTheirStep) {
  struct Case {
    const char* label;
    std::vector<Result<std::size_t>> answers;
    std::string error;
    std::size_t quarantined;
  };
  Error damage("database disk image is malformed");
  std::vector<Case> cases;
  cases.push_back({"not damage", {fail(Error("disk full").add_context("read x"))}, "scan_vault: read x: disk full", 0});
  cases.push_back({"rescan fails", {fail(damage), fail("still bad")}, "rescan rebuilt vault db: still bad", 1});
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(vault_root());
    auto calls = std::make_shared<int>(0);
    ::testing::internal::CaptureStderr();
    auto scanned =
        run_current_thread(scan_vault_bootstrap(open_runtime(), scripted_scan(c.answers, calls), std::nullopt));
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().what(), c.error);
    EXPECT_EQ(quarantined().size(), c.quarantined);
  }
}

TEST_F(MemoryRuntimeTest, AHealthyVaultIsScannedWithoutTouchingItsIndex) {
  MemoryRuntime runtime = open_runtime();
  ::testing::internal::CaptureStderr();
  auto scanned = run_current_thread(scan_vault_bootstrap(runtime));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(scanned) << scanned.error().what();
  EXPECT_EQ(printed, "memory::scan_vault indexed 0 page(s)\n");
  EXPECT_TRUE(quarantined().empty());
}

// The start-up opens the index once per process: each scenario runs in a process of its own.
TEST(MemoryStartup, WithoutAnAccountNothingStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = [] {
    Runtime runtime;
    runtime.start(2);
    return !init_memory(runtime.executor()).has_value();
  };
  EXPECT_EXIT(std::exit(scenario() ? 0 : 1), ::testing::ExitedWithCode(0),
              "memory::init failed: Account has not been initialized");
  // Without the vector search library too (the child starts with this environment), the first failure
  // keeps its own cause.
  test::ScopedEnv no_vectors(database::kVecLibraryEnv, "/nonexistent/vec0.so");
  EXPECT_EXIT(std::exit(scenario() ? 0 : 1), ::testing::ExitedWithCode(0),
              "memory::init failed: Account has not been initialized");
}

TEST_F(MemoryRuntimeTest, StartsOnceAndCheckpointsAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = [this] {
    Runtime runtime;
    runtime.start(2);
    // The bridge keeps its credentials in the app database its options name.
    auto opened = test::open_account_database();
    if (!opened) return false;
    auto started = init_memory(runtime.executor(), {.app_database = database::app::app_database_source(*opened)});
    // The bridge listens and its credentials name its port.
    if (!started || !started->bridge || started->bridge->credentials.port == 0) return false;
    bool seeded = fs::is_directory(vault_root() / "raw" / "logs") && fs::is_directory(vault_root() / "attachments") &&
                  fs::exists(vault_root() / ".db" / "memory.sqlite") &&
                  fs::exists(memory_root().parent_path() / "timeline" / "data" / ".db" / "timeline.sqlite");
    bool refused = !init_memory(runtime.executor());

    // Capture rows reach timeline.sqlite through the runtime's write queue until memory goes down.
    auto submit = [&](std::string kind) {
      std::promise<Status> done;
      auto answered = done.get_future();
      auto send = [](TimelineWriteQueue queue, std::string kind, std::promise<Status>* out) -> Task<void> {
        TimelineWriteOp op = InsertUiEvent{.timestamp = "t", .kind = std::move(kind)};
        out->set_value(co_await submit_write_ops(queue, std::move(op)));
      };
      spawn(runtime.executor(), send(started->runtime.write_queue, std::move(kind), &done));
      return answered.get();
    };
    auto events_table = [](database::Connection& c) {
      return c.exec("CREATE TABLE IF NOT EXISTS ui_events (id INTEGER PRIMARY KEY, timestamp TEXT NOT NULL, "
                    "kind TEXT NOT NULL, app_name TEXT, window_name TEXT, text_content TEXT, metadata TEXT)");
    };
    auto stored = [](database::Connection& c) { return c.query_text("SELECT group_concat(kind) FROM ui_events"); };
    bool written = started->runtime.timeline.call_blocking(events_table) && submit("meeting_detected") &&
                   started->runtime.timeline.call_blocking(stored) == Result<std::string>("meeting_detected");

    fw::AppBuilder builder(fw::AppConfig{});
    builder.bridge(false).executor(runtime.executor());
    auto app = std::move(builder).build();
    if (!app) return false;
    shutdown_memory(app->handle());  // nothing registered: nothing to do
    app->handle().manage(std::make_shared<MemoryRuntime>(started->runtime));
    TaskHandle serving = started->bridge->serving;
    app->handle().manage(std::make_shared<MemoryBridgeState>(std::move(*started->bridge)));
    shutdown_memory(app->handle());
    serving.join_blocking();  // the bridge stops at shutdown
    // Both files closed: neither keeps a log for the next start to recover.
    const fs::path timeline_dir = memory_root().parent_path() / "timeline" / "data" / ".db";
    bool checkpointed = !fs::exists(vault_root() / ".db" / "memory.sqlite-wal") &&
                        !fs::exists(timeline_dir / "timeline.sqlite-wal");
    bool timeline_closed = started->runtime.timeline.closed() && started->runtime.db.connection().closed();
    Status late = submit("meeting_transcript_segment");
    bool closed = !late && late.error().what() == "write queue is closed";
    return seeded && refused && written && checkpointed && timeline_closed && closed;
  };
  EXPECT_EXIT(
      {
        test::remove_at_exit(temp());
        std::exit(scenario() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "memory::scan_vault indexed 1 page\\(s\\)(.|\n)*memory::http: bridge listening on "
      "https://127.0.0.1:[0-9]+ \\(encryption key length=64\\)"
      "(.|\n)*memory::init failed: Db::open called twice in the same process; clone the existing "
      "handle instead");
}

// The index is derived from the vault's files: a page saved while the index is held past the quit's limit
// keeps its file, its row is answered as not written (never as written), and the next start indexes it.
TEST_F(MemoryRuntimeTest, APageSavedBehindABusyIndexAtTheQuitIsIndexedByTheNextStart) {
  Runtime runtime;
  runtime.start(2);
  auto memory = std::make_shared<MemoryRuntime>(open_runtime());
  fw::AppBuilder builder(fw::AppConfig{});
  builder.bridge(false).executor(runtime.executor());
  auto app = std::move(builder).build();
  ASSERT_TRUE(app);
  app->handle().manage(memory);

  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::thread holder([&] {
    (void)memory->db.connection().call_blocking([&entered, released](database::Connection&) -> Status {
      entered.set_value();
      released.wait();
      return {};
    });
  });
  entered.get_future().wait();
  const VaultHandle vault = memory->vault_handle(std::nullopt);
  auto saving = std::async(std::launch::async, [vault] {
    return run_current_thread(vault::put_vault_page(vault, vault::parse_vault_page("plan", "---\ntitle: Plan\n---\nShip it.\n")));
  });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(vault_root() / "plan.md"); }));

  ::testing::internal::CaptureStderr();
  shutdown_memory(app->handle(), std::chrono::milliseconds(0));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  release.set_value();
  holder.join();
  const auto saved = saving.get();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().what(), "sqlite call: ConnectionClosed");
  EXPECT_NE(printed.find("memory::shutdown: a database did not close: the database did not close within 0 ms"),
            std::string::npos)
      << printed;
  EXPECT_TRUE(memory->db.connection().close());  // joins the thread the held call kept

  MemoryRuntime next = open_runtime();
  auto scanned = run_current_thread(vault::scan_vault(next.vault_handle(std::nullopt)));
  ASSERT_TRUE(scanned) << scanned.error().what();
  EXPECT_EQ(text(next.db, "SELECT title FROM pages WHERE slug = 'plan'"), "Plan");
}

// A timeline that does not open stops the start-up after the vault opened: its file and key are left as
// they are, the vault's status cell, which opened fine, carries no error, and the log keeps the cause.
TEST_F(MemoryRuntimeTest, ATimelineThatDoesNotOpenStopsTheStartUpAndKeepsItsFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path timeline = memory_root().parent_path() / "timeline" / "data" / ".db" / "timeline.sqlite";
  const std::string stored(4096, 'x');
  write(timeline, stored);
  write(timeline.string() + ".key", "not a sealed key");
  auto contents = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto scenario = [&] {
    Runtime runtime;
    runtime.start(2);
    bool refused = !init_memory(runtime.executor()).has_value();
    const std::optional<status::StatusCell> cell = status::status_cell(kVaultDbCell);
    bool vault_fine = cell && !cell->last_error && cell->last_ok_ms > 0 &&
                      fs::exists(vault_root() / ".db" / "memory.sqlite");
    bool kept = contents(timeline) == stored && contents(timeline.string() + ".key") == "not a sealed key" &&
                std::distance(fs::directory_iterator(timeline.parent_path().parent_path()), {}) == 1;
    runtime.stop();
    return refused && vault_fine && kept;
  };
  EXPECT_EXIT(
      {
        test::remove_at_exit(temp());
        std::exit(scenario() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      // The line names the file alone; its cause, which says what to mend, is in the log (standard error
      // here, where no log file is set up).
      "memory::init: open Time machine sqlite .*timeline\\.sqlite: [^\n]+\n(.|\n)*"
      "memory::init failed: open Time machine sqlite .*timeline\\.sqlite\n");
}

// Pages the start-up does not index itself reach the index without a restart once it is done. Each row
// starts memory in a process of its own (the index opens once per process) and waits there for its pages.
TEST_F(MemoryRuntimeTest, PagesTheStartUpLeavesAreIndexedOnceItIsDone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // file name → text
    std::function<void(MemoryStartupOptions&)> options;
    std::vector<std::string> slugs;  // those found in the end, each titled after its slug
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"saved while the scan runs",
       {},
       [this](MemoryStartupOptions& options) {
         // Another program saves a page once the scan's walk has passed its place.
         options.scan = [this](const VaultHandle& vault) -> Task<Result<std::size_t>> {
           auto scanned = co_await vault::scan_vault(vault);
           write(vault_root() / "late.md", "---\ntitle: late\n---\nSaved while the program started.\n");
           co_return scanned;
         };
       },
       {"late"},
       "memory::scan_vault indexed 1 page\\(s\\)"},
      {"larger than a start-up page",
       {{"small.md", "---\ntitle: small\n---\nA note.\n"}, {"large.md", "---\ntitle: large\n---\n" + std::string(300, 'x') + "\n"}},
       [](MemoryStartupOptions& options) { options.background_page_bytes = 200; },
       {"small", "large"},
       "memory::scan_vault indexed 1 page\\(s\\)(.|\n)*"
       "memory::scan_vault left 2 large page\\(s\\) to index in the background"},  // and the seeded index.md
      {"past the start-up's bytes",
       {{"a.md", "---\ntitle: a\n---\nA note.\n"}, {"b.md", "---\ntitle: b\n---\nA note.\n"}, {"c.md", "---\ntitle: c\n---\nA note.\n"}},
       // 25 bytes each: one fits. The seeded index.md goes as a large page, wherever the walk meets it.
       [](MemoryStartupOptions& options) {
         options.startup_scan_bytes = 30;
         options.background_page_bytes = 200;
       },
       {"a", "b", "c"},
       "memory::scan_vault indexed 1 page\\(s\\)(.|\n)*memory::scan_vault left 2 page\\(s\\) to index in the "
       "background: start-up waits for 30 bytes or 1000 new or changed page\\(s\\) at most\n(.|\n)*"
       "memory::scan_vault left 1 large page\\(s\\)"},
      {"past the start-up's pages",
       {{"a.md", "---\ntitle: a\n---\nA note.\n"}, {"b.md", "---\ntitle: b\n---\nA note.\n"}, {"c.md", "---\ntitle: c\n---\nA note.\n"}},
       [](MemoryStartupOptions& options) { options.startup_scan_pages = 2; },
       {"a", "b", "c"},
       "memory::scan_vault indexed 2 page\\(s\\)(.|\n)*"  // of these three and the seeded index.md
       "memory::scan_vault left 2 page\\(s\\) to index in the background: start-up waits for 1 MiB or 2 new"},
  };
  for (const Case& row : cases) {
    auto scenario = [&] {
      for (const auto& [name, text] : row.files) write(vault_root() / name, text);
      Runtime runtime;
      runtime.start(2);
      MemoryStartupOptions options;
      options.watcher_timings = {.quiet = std::chrono::milliseconds(20)};
      row.options(options);
      auto started = init_memory(runtime.executor(), std::move(options));
      if (!started) return false;
      const bool indexed = test::eventually([&] {
        return std::all_of(row.slugs.begin(), row.slugs.end(), [&](const std::string& slug) {
          return text(started->runtime.db, "SELECT title FROM pages WHERE slug = '" + slug + "'") == slug;
        });
      });
      run_current_thread(started->runtime.state->watchers.stop());
      if (started->bridge) started->bridge->serving.abort();
      return indexed;
    };
    EXPECT_EXIT(
        {
          test::remove_at_exit(temp());
          std::exit(scenario() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), row.printed)
        << row.name;
  }
}

TEST_F(MemoryRuntimeTest, AQuitDuringTheStartUpScanEndsTheStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = [this] {
    Runtime runtime;
    runtime.start(2);
    write(vault_root() / "note.md", "A note.\n");
    std::stop_source quit;
    quit.request_stop();
    return !init_memory(runtime.executor(), {.quit = quit.get_token()});
  };
  EXPECT_EXIT(
      {
        test::remove_at_exit(temp());
        std::exit(scenario() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "memory::scan_vault stopped: the program is quitting");
}

// ---- memory_reset ----

class MemoryReset : public MemoryRuntimeTest {
 protected:
  void SetUp() override {
    builder_.executor(executor());
    Status built = platform::framework::testing::build_without_bridge(builder_, app_);
    ASSERT_TRUE(built) << built.error().what();
    app_->handle().listen("memory:vault-changed", [this](const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(payload.dump());
    });
    // The digest's agent turn stands in for the runtime: it records what it was asked and answers
    // `digest_answer`.
    (void)register_memory_startup(app(), {.agent_turn = [this](fw::AppHandle, std::string prompt,
                                                                std::string key) -> Task<Status> {
      std::lock_guard lock(mutex_);
      digests_.push_back(key + " " + prompt.substr(0, 14));
      co_return digest_answer_;
    }});
  }
  fw::AppHandle app() const { return app_->handle(); }
  std::vector<std::string> digests() {
    std::lock_guard lock(mutex_);
    return digests_;
  }
  Status digest_answer_;
  std::shared_ptr<MemoryRuntime> start() {
    auto runtime = std::make_shared<MemoryRuntime>(open_runtime());
    app().manage(runtime);
    return runtime;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  fw::AppBuilder builder_{fw::AppConfig{}};
  std::mutex mutex_;
  std::vector<std::string> events_;   // guarded by mutex_
  std::vector<std::string> digests_;  // guarded by mutex_
  std::optional<fw::Application> app_;  // last: its listener writes to the members above
};

TEST_F(MemoryReset, DeletesTheAgentsPagesKeepsTheRestAndRewindsTheDigest) {
  auto runtime = start();
  const fs::path root = vault_root();
  write(root / "index.md", "# Index\n");
  write(root / "person.md", "---\nkind: person\ntitle: P\n---\nbody\n");
  write(root / "empty-kind.md", "---\nkind: ''\n---\n");
  write(root / "plain.md", "no front matter\n");
  write(root / "number-kind.md", "---\nkind: 5\n---\n");
  write(root / "index-kind.md", "---\nkind: index\n---\n");
  write(root / "list.md", "---\n- a\n---\n");
  write(root / "CON.md", "---\nkind: person\n---\n");
  write(root / "notes.txt", "---\nkind: person\n---\n");
  write(root / "sub" / "x.md", "---\nkind: person\n---\n");
  ASSERT_TRUE(exec(runtime->db,
                   "INSERT INTO pages (slug, title) VALUES ('person', 'P'), ('empty-kind', 'E'), ('plain', 'Q');"
                   "UPDATE digest_cursor SET last_ts = '2025-03-14T08:00:00Z'"));

  ::testing::internal::CaptureStderr();
  Status reset = run_current_thread(memory_reset(app(), "default"));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // The digest writes the pages again from the rewound cursor.
  ASSERT_TRUE(reset) << reset.error().what();
  EXPECT_EQ(digests(), (std::vector<std::string>{"job-tavrin-memory-digest $tavrin-memory"}));

  for (const char* gone : {"person.md", "empty-kind.md"}) EXPECT_FALSE(fs::exists(root / gone)) << gone;
  for (const char* kept : {"index.md", "plain.md", "number-kind.md", "index-kind.md", "list.md", "CON.md",
                           "notes.txt", "sub/x.md"}) {
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
  }
  EXPECT_EQ(text(runtime->db, "SELECT group_concat(slug) FROM pages"), "plain");
  EXPECT_EQ(text(runtime->db, "SELECT last_ts FROM digest_cursor"), "1970-01-01T00:00:00Z");
  auto seen = events();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"op":"delete","parent":"","slug":"empty-kind","vault":"default"})",
                                            R"({"op":"delete","parent":"","slug":"person","vault":"default"})"}));
  for (const char* line : {"memory::reset starting (vault=default)\n",
                           "memory::reset skipped CON: path contains a reserved device name\n",
                           "memory::reset deleted 2 agent page(s); preserved 6 handcrafted/index page(s)\n",
                           "memory::reset cursor reset to epoch; triggering digest\n"}) {
    EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
  }
}

TEST_F(MemoryReset, NamesOfPagesThatAreNoRegularFilesAreLeftAlone) {
  // A FIFO named like a page would stop the reset on open; a link would pass off the file it points
  // at as the agent's page; a gigabyte would be read whole.
  auto runtime = start();
  const std::string agent_page = "---\nkind: person\n---\nbody\n";
  for (test::OddFile kind : test::odd_files()) {
    test::make_odd_file(vault_root() / (test::odd_file_name(kind) + ".md"), kind, agent_page);
  }
  ::testing::internal::CaptureStderr();
  Status reset = run_current_thread(memory_reset(app(), "default"));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reset) << reset.error().what();
  for (test::OddFile kind : test::odd_files()) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(vault_root() / (test::odd_file_name(kind) + ".md"))))
        << test::odd_file_name(kind);
  }
  EXPECT_TRUE(fs::exists(vault_root() / "link.md.link-target"));
  EXPECT_NE(printed.find("memory::reset deleted 0 agent page(s); preserved 1 handcrafted/index page(s)\n"),
            std::string::npos)
      << printed;
}

TEST_F(MemoryReset, RefusesBeforeDeletingAnything) {
  write(vault_root() / "person.md", "---\nkind: person\n---\n");
  write(memory_root() / "other" / "person.md", "---\nkind: person\n---\n");
  struct Case {
    std::string vault;
    std::string error;
  };
  // Without a runtime the reset says why memory is missing and what to do, as every memory command does.
  EXPECT_EQ(run_current_thread(memory_reset(app(), "default")).error().what(),
            "Memory is still starting, so Tavrin can't reset the vault yet. Try again in a moment.");
  app().manage(std::make_shared<MemoryStartFailure>(MemoryStartFailure{"the index is locked"}));
  EXPECT_EQ(run_current_thread(memory_reset(app(), "default")).error().what(),
            "Memory could not start (the index is locked), so Tavrin can't reset the vault. Mend the cause "
            "(Tavrin's log says more), then restart Tavrin.");
  start();
  for (const Case& c : {Case{"a\\b", "invalid vault name: a\\b"}, Case{".default", "invalid vault name: .default"},
                        Case{"nope", "vault not found: nope"},
                        Case{"other", "vault other can't be reset: memory runs on vault default, and only that "
                                      "vault can be reset"}}) {
    Status reset = run_current_thread(memory_reset(app(), c.vault));
    ASSERT_FALSE(reset) << c.vault;
    EXPECT_EQ(reset.error().what(), c.error);
  }
  EXPECT_TRUE(fs::exists(vault_root() / "person.md"));
  EXPECT_TRUE(fs::exists(memory_root() / "other" / "person.md"));
  EXPECT_TRUE(events().empty());
}

TEST_F(MemoryReset, AnUnreadablePageStopsTheResetBeforeTheCursorMoves) {
  auto runtime = start();
  ASSERT_TRUE(exec(runtime->db, "UPDATE digest_cursor SET last_ts = '2025-03-14T08:00:00Z'"));
  const fs::path bad = vault_root() / "bad.md";
  struct Case {
    std::function<void()> make;
    std::string reason;  // the words after "read <path>: "
  };
  // A socket is a name that cannot be opened even by root: the system's words follow the path once.
  for (const Case& c : {Case{[&] { write(bad, std::string("---\nkind: person\n---\n\xff\xfe", 22)); },
                             "stream did not contain valid UTF-8"},
                        Case{[&] { ASSERT_EQ(::mknod(bad.c_str(), S_IFSOCK | 0600, 0), 0) << bad; },
                             std::strerror(ENXIO)}}) {
    fs::remove(bad);
    c.make();
    ::testing::internal::CaptureStderr();
    Status reset = run_current_thread(memory_reset(app(), "default"));
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().what(), "read " + bad.string() + ": " + c.reason);
    EXPECT_EQ(text(runtime->db, "SELECT last_ts FROM digest_cursor"), "2025-03-14T08:00:00Z");
  }
  digest_answer_ = fail("This conversation is still finishing its previous turn. Try again when it has stopped.");
  EXPECT_EQ(run_current_thread(memory_trigger_digest(app())).error().what(),
            "This conversation is still finishing its previous turn. Try again when it has stopped.");
}

}  // namespace runtime_test
}  // namespace tavrin::memory
