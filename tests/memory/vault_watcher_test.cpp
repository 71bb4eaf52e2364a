#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/vault/memory_db.hpp"
#include "memory/infra/watch_task.hpp"
#include "memory/vault/paths.hpp"
#include "memory/vault/watcher.hpp"
#include "memory/vault/write.hpp"
#include "platform/folder_watch.hpp"
#include "status_cells/cells.hpp"
#include "memory_test_support.hpp"
#include "vault_world.hpp"
#include "support/eventually.hpp"

namespace tavrin::memory::vault {
namespace vault_watcher_test {

namespace fs = std::filesystem;
using database::vault::Db;
using test::eventually;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A vault with its index open, the interface events it sends, and a runtime for the watch task.
class VaultWatcher : public memory::testing::VaultWorld {
 protected:
  void SetUp() override {
    open_vault([](const nlohmann::json& payload) {
      return payload["op"].get<std::string>() + " " + payload["slug"].get<std::string>() + " " +
             payload["parent"].get<std::string>();
    });
    runtime_.start(2);
  }
  void TearDown() override {
    if (task_) {
      task_->stop();
      Status ended = run_current_thread(task_->ended());
      EXPECT_TRUE(ended) << ended.error().what();
    }
    VaultWorld::TearDown();
  }

  void start() { start(vault()); }
  void start(VaultHandle watched) {
    auto started = start_vault_watcher(runtime_.executor(), std::move(watched), timings_);
    ASSERT_TRUE(started) << started.error().what();
    task_ = std::move(*started);
  }
  std::string slugs() { return text("SELECT coalesce(group_concat(slug, ','), '') FROM (SELECT slug FROM pages ORDER BY slug)"); }
  bool saw(const std::string& event) {
    return eventually([&] {
      auto all = events();
      return std::find(all.begin(), all.end(), event) != all.end();
    });
  }
  std::size_t count(const std::string& event) {
    auto all = events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), event));
  }
  // Written last, handled last: once its event is there, every earlier change has been handled.
  void settle(const std::string& name = "sentinel") {
    write(root() / (name + ".md"), "# " + name + "\n");
    ASSERT_TRUE(saw("upsert " + name + " ")) << name;
    fs::remove(root() / (name + ".md"));
    ASSERT_TRUE(saw("delete " + name + " ")) << name;
  }
  std::string cell_error() {
    auto cell = status::status_cell(kVaultWatcherCell);
    return cell && !status::status_cell_healthy(kVaultWatcherCell) && cell->last_error ? cell->last_error->message : "";
  }

  // Own writes are recognised for the whole test, however slow the machine.
  WatcherTimings timings_{.quiet = std::chrono::milliseconds(30),
                          .heartbeat = std::chrono::minutes(1),
                          .self_write = std::chrono::minutes(10),
                          .self_write_keep = std::chrono::minutes(10)};

 private:
  Runtime runtime_;
  std::optional<WatchTask> task_;
};

TEST(VaultWatchPaths, FolderPageAndSlugRules) {
  const fs::path root = "/v";
  struct Case {
    const char* path;
    bool page;
    bool folder;  // none of these exist, so a folder is a name without extension
    const char* slug;
  } cases[] = {
      {"/v/notes/plan.md", true, false, "notes/plan"},
      {"/v/notes/raw/x.md", true, false, "notes/raw/x"},
      {"/v/notes/raw", false, false, "notes/raw"},
      {"/v/notes/archive", false, true, "notes/archive"},
      {"/v/notes/README", false, true, "notes/README"},
      {"/v/raw/2024.md", false, false, "raw/2024"},
      {"/v/attachments/a.md", false, false, "attachments/a"},
      {"/v/skills/s.md", false, false, "skills/s"},
      {"/v/.obsidian/x.md", false, false, ".obsidian/x"},
      {"/v/.db/memory.sqlite-wal", false, false, ".db/memory"},
      {"/v/notes/.hidden.md", false, false, "notes/.hidden"},
      {"/v/Notes.MD", false, false, "Notes"},
      {"/v/notes\\plan.md", true, false, "notes\\plan"},  // a backslash is part of the name
      {"/v", false, false, "/v"},
      {"/elsewhere/a.md", false, false, "/elsewhere/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_vault_page_path(c.path, root), c.page);
    EXPECT_EQ(is_vault_folder_path(c.path, root), c.folder);
    EXPECT_EQ(vault_slug_for_path(root, c.path), c.slug);
  }
}

TEST_F(VaultWatcher, EditsAndDeletionsReachTheIndexAndTheInterface) {
  fs::create_directories(root() / "notes");
  start();
  write(root() / "notes" / "plan.md", "---\ntitle: Plan\n---\nFirst draft.\n");
  ASSERT_TRUE(saw("upsert notes/plan notes"));
  EXPECT_EQ(text("SELECT title FROM pages WHERE slug = 'notes/plan'"), "Plan");

  write(root() / "notes" / "plan.md", "---\ntitle: Plan B\n---\nSecond draft.\n");
  ASSERT_TRUE(eventually([&] { return text("SELECT title FROM pages WHERE slug = 'notes/plan'") == "Plan B"; }));

  fs::remove(root() / "notes" / "plan.md");
  ASSERT_TRUE(saw("delete notes/plan notes"));
  EXPECT_EQ(slugs(), "");

  // A page never indexed is announced as deleted all the same; a move within one batch is a delete
  // and an upsert.
  write(root() / "a.md", "# A\n");
  ASSERT_TRUE(saw("upsert a "));
  fs::rename(root() / "a.md", root() / "b.md");
  ASSERT_TRUE(saw("delete a "));
  ASSERT_TRUE(saw("upsert b "));
  EXPECT_EQ(slugs(), "b");
  EXPECT_EQ(cell_error(), "");
}

TEST_F(VaultWatcher, AVaultWhoseFolderIsALinkIsWatchedInTheFolderItNames) {
  const fs::path linked = memory_root() / "linked";
  fs::create_directory_symlink(root(), linked);
  VaultHandle handle = vault();
  handle = vault_handle_for(handle, linked);
  start(std::move(handle));
  write(root() / "notes" / "plan.md", "---\ntitle: Plan\n---\nFirst draft.\n");
  ASSERT_TRUE(saw("upsert notes/plan notes"));
  EXPECT_EQ(text("SELECT title FROM pages WHERE slug = 'notes/plan'"), "Plan");
  fs::remove(root() / "notes" / "plan.md");
  ASSERT_TRUE(saw("delete notes/plan notes"));
  EXPECT_EQ(cell_error(), "");
}

TEST_F(VaultWatcher, ReservedPathsAndTheIndexOwnFilesCauseNoWork) {
  for (const char* folder : {"raw/logs", "attachments", "skills", ".obsidian", "notes"}) fs::create_directories(root() / folder);
  start();
  for (const char* file : {"raw/2024.md", "attachments/a.md", "skills/s.md", ".obsidian/x.md", "notes/.hidden.md",
                           "Notes.MD", "raw/logs/2024-01-01.jsonl"}) {
    write(root() / file, "# ignored\n");
  }
  // The index's own writes under .db.
  ASSERT_TRUE(run_current_thread(db_->call([](database::Connection& c) {
    return c.exec("INSERT INTO pages (slug, title) VALUES ('db-write', 'x')");
  })));
  settle();
  EXPECT_EQ(events(), (std::vector<std::string>{"upsert sentinel ", "delete sentinel "}));
  EXPECT_EQ(slugs(), "db-write");
}

TEST_F(VaultWatcher, FoldersAreAnnouncedAndTheirPagesFollowThem) {
  fs::create_directories(root() / "notes");
  start();
  fs::create_directories(root() / "notes" / "archive");
  ASSERT_TRUE(saw("dir notes/archive notes"));
  fs::create_directories(root() / "notes" / "raw");
  write(root() / "notes" / "raw" / "x.md", "# X\n");
  ASSERT_TRUE(saw("upsert notes/raw/x notes/raw"));
  EXPECT_EQ(count("dir notes/raw notes"), 0u);
  write(root() / "notes" / "README", "no extension");
  ASSERT_TRUE(saw("dir notes/README notes"));

  // A folder filled elsewhere and moved in: its pages, at any depth, are found.
  const fs::path outside = temp() / "outside";
  write(outside / "trip" / "day1.md", "# Day 1\n");
  write(outside / "trip" / "deep" / "day2.md", "# Day 2\n");
  fs::rename(outside / "trip", root() / "notes" / "trip");
  ASSERT_TRUE(saw("upsert notes/trip/deep/day2 notes/trip/deep"));
  ASSERT_TRUE(saw("upsert notes/trip/day1 notes/trip"));
  // ... and watched: a later edit deep inside arrives.
  write(root() / "notes" / "trip" / "deep" / "day3.md", "# Day 3\n");
  ASSERT_TRUE(saw("upsert notes/trip/deep/day3 notes/trip/deep"));

  // Renamed, its pages move; moved out, they go.
  fs::rename(root() / "notes" / "trip", root() / "notes" / "travel");
  ASSERT_TRUE(eventually([&] {
    return slugs() == "notes/raw/x,notes/travel/day1,notes/travel/deep/day2,notes/travel/deep/day3";
  })) << slugs();
  fs::rename(root() / "notes" / "travel", outside / "travel");
  ASSERT_TRUE(eventually([&] { return slugs() == "notes/raw/x"; })) << slugs();
  // Nothing is watched there any more.
  write(outside / "travel" / "day4.md", "# Day 4\n");
  settle();
  EXPECT_EQ(count("upsert notes/travel/day4 notes/travel"), 0u);
  EXPECT_EQ(cell_error(), "");
}

TEST_F(VaultWatcher, OwnWritesAreNotIndexedTwiceAndOnlyLosslessRewritesHappen) {
  start();
  ASSERT_TRUE(run_current_thread(put_vault_page(vault(), parse_vault_page("ours", "---\ntitle: Ours\n---\nBody\n"))));
  // Front matter that cannot be read, and a plain note that gains its standard form.
  const std::string odd = "---\ntitle: [unclosed\n---\nKeep me.\n";
  write(root() / "odd.md", odd);
  write(root() / "plain.md", "Just text.\n");
  ASSERT_TRUE(saw("upsert odd "));
  ASSERT_TRUE(saw("upsert plain "));
  settle();
  EXPECT_EQ(count("upsert ours "), 1u) << "the echo of the program's own write is ignored";
  EXPECT_EQ(count("upsert plain "), 1u) << "the rewrite of a plain note is not indexed again";
  EXPECT_EQ(slurp(root() / "odd.md"), odd);
  EXPECT_NE(slurp(root() / "plain.md"), "Just text.\n");
  EXPECT_EQ(slugs(), "odd,ours,plain");

  // Another program writing the very file the program wrote moments ago is no echo.
  write(root() / "ours.md", "---\ntitle: Theirs\n---\nBody\n");
  ASSERT_TRUE(eventually([&] { return text("SELECT title FROM pages WHERE slug = 'ours'") == "Theirs"; }));
}

TEST_F(VaultWatcher, AnUnreadablePageKeepsItsRowsAndMarksTheCellUntilTheNextSuccess) {
  start();
  write(root() / "note.md", "---\ntitle: Good\n---\nText\n");
  ASSERT_TRUE(saw("upsert note "));
  ::testing::internal::CaptureStderr();
  write(root() / "note.md", std::string("---\ntitle: Bad\n---\n\xff\xfe broken\n"));
  const std::string expected = "read " + (root() / "note.md").string();
  bool marked = eventually([&] { return cell_error() == expected; });
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(marked) << cell_error();
  EXPECT_NE(err.find("memory watcher: ingest " + (root() / "note.md").string() + " failed: " + expected + ": "),
            std::string::npos)
      << err;
  EXPECT_EQ(text("SELECT title FROM pages WHERE slug = 'note'"), "Good");
  // The echo of the program's own write is ignored, a folder only announced: neither is a success.
  ASSERT_TRUE(run_current_thread(put_vault_page(vault(), parse_vault_page("ours", "---\ntitle: Ours\n---\nBody\n"))));
  fs::create_directory(root() / "marker");
  ASSERT_TRUE(saw("dir marker "));
  EXPECT_EQ(cell_error(), expected);
  settle();
  EXPECT_EQ(cell_error(), "");
}

// notes\plan.md is a file of its own beside the folder notes: neither its edits nor its removal reach the
// rows of notes/plan.md.
TEST_F(VaultWatcher, AFileWithABackslashInItsNameIsNoOtherPage) {
  fs::create_directories(root() / "notes");
  start();
  write(root() / "notes" / "plan.md", "# Real\n");
  ASSERT_TRUE(saw("upsert notes/plan notes"));
  ::testing::internal::CaptureStderr();
  write(root() / "notes\\plan.md", "# Other\n");
  settle("first");
  fs::remove(root() / "notes\\plan.md");
  settle("second");
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slugs(), "notes/plan");
  EXPECT_EQ(text("SELECT compiled_body FROM pages WHERE slug = 'notes/plan'"), "# Real\n");
  EXPECT_EQ(count("delete notes/plan notes"), 0u);
}

TEST_F(VaultWatcher, ARescanFindsWhatDroppedChangesMissed) {
  auto put = [&](const char* slug) {
    ASSERT_TRUE(run_current_thread(put_vault_page(vault(), parse_vault_page(slug, "# x\n"))));
  };
  put("kept");
  put("gone");
  put("dir/gone-too");
  // A page saved into another vault of the memory folder shares this index: its file is not this vault's.
  fs::create_directories(memory_root() / "work");
  ASSERT_TRUE(run_current_thread(
      put_vault_page(vault_handle_for(vault(), memory_root() / "work"), parse_vault_page("dir/elsewhere", "# x\n"))));
  fs::remove(root() / "gone.md");
  fs::remove_all(root() / "dir");
  write(root() / "new.md", "# New\n");
  run_current_thread(rescan_vault(vault(), timings_));
  EXPECT_EQ(slugs(), "dir/elsewhere,kept,new");
  EXPECT_EQ(count("delete gone "), 1u);
  EXPECT_EQ(count("delete dir/gone-too dir"), 1u);
  EXPECT_EQ(count("upsert kept "), 1u) << "its own recent write is not indexed again";
}

// ---- the watcher task ----

[[noreturn]] void boom() { throw std::runtime_error("boom"); }

TEST_F(VaultWatcher, AVaultThatCannotBeWatchedShowsOnTheCellOnce) {
  // A file where the vault's folder should be.
  const fs::path file = temp() / "not-a-folder";
  write(file, "x");
  VaultHandle unwatchable = new_vault_handle(*db_, file);
  Runtime runtime;
  runtime.start(1);
  auto starts = std::make_shared<int>(0);
  StartVaultWatcher start = [&runtime, starts](const VaultHandle& handle) {
    ++*starts;
    return start_vault_watcher(runtime.executor(), handle);
  };
  ::testing::internal::CaptureStderr();
  run_current_thread(run_vault_watcher_task(unwatchable, start));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cell_error(), "watch vault");
  EXPECT_EQ(err.find("memory::vault::watcher failed: watch vault: "), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(*starts, 1);
}

TEST_F(VaultWatcher, AWatchTaskThatBreaksShowsOnTheCellAndNotOnStandardError) {
  Runtime runtime;
  runtime.start(1);
  StartVaultWatcher start = [&runtime](const VaultHandle&) -> Result<WatchTask> {
    auto body = []() -> Task<Status> {
      co_await sleep_for(std::chrono::milliseconds(1));
      boom();
      co_return Status{};
    };
    return WatchTask::spawn(runtime.executor(), body(), ChangeQueue{}, "vault watcher task");
  };
  ::testing::internal::CaptureStderr();
  run_current_thread(run_vault_watcher_task(vault(), start));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cell_error(), "vault watcher task panicked: boom");
  EXPECT_EQ(err, "");
}

TEST_F(VaultWatcher, AClosedChannelEndsTheTaskWithItsError) {
  ChangeQueue queue;
  queue.push(ChangeBatch{{root() / "late.md"}, false});
  queue.close();
  write(root() / "late.md", "# Late\n");
  Status ended = run_current_thread(watch_vault(vault(), queue, nullptr, timings_));
  EXPECT_TRUE(ended);
  EXPECT_EQ(slugs(), "late") << "what was queued is handled first";
  EXPECT_EQ(cell_error(), "vault watcher event channel closed");
}

// The pages start-up left are indexed lot by lot, and a page saved meanwhile goes ahead of what remains:
// it is what the user is looking at. A page that cannot be read costs only itself; a quit ends the
// backlog between two lots.
TEST_F(VaultWatcher, ASavedPageGoesAheadOfTheBacklogAndTheBacklogIsIndexedInLots) {
  const std::size_t pages = 3 * kBacklogBatchPages;
  std::vector<fs::path> backlog;
  for (std::size_t i = 0; i < pages; ++i) {
    const std::string name = "p" + std::to_string(1000 + i);
    write(root() / (name + ".md"), "# " + name + "\n[[p1000]] [[saved]]\n");
    backlog.push_back(root() / (name + ".md"));
  }
  write(root() / "bad.md", std::string("\xff\xfe", 2));
  backlog.insert(backlog.begin() + 1, root() / "bad.md");
  std::string hub = "# hub\n";
  for (std::size_t i = 0; i < kLinksPerIndexCall + 5; ++i) hub += "[[n" + std::to_string(i) + "]] ";
  write(root() / "hub.md", hub + "\n");
  backlog.insert(backlog.begin() + 2, root() / "hub.md");
  write(root() / "saved.md", "# saved\n");

  {  // a quit already asked for: the backlog is left for the next start
    std::stop_source quit;
    quit.request_stop();
    VaultHandle quitting = vault();
    quitting.stop = quit.get_token();
    ChangeQueue queue;
    queue.push(ChangeBatch{.paths = backlog, .backlog = true});
    Status ended = run_current_thread(watch_vault(quitting, queue, nullptr, timings_));
    EXPECT_TRUE(ended);
    EXPECT_EQ(slugs(), "");
  }

  ChangeQueue queue;
  queue.push(ChangeBatch{.paths = backlog, .backlog = true});
  queue.push(ChangeBatch{.paths = {root() / "saved.md", root() / "p1001.md"}});
  queue.close();
  ::testing::internal::CaptureStderr();
  Status ended = run_current_thread(watch_vault(vault(), queue, nullptr, timings_));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << ended.error().what();

  const std::vector<std::string> all = events();
  const auto saved = std::find(all.begin(), all.end(), "upsert saved ");
  const auto last = std::find(all.begin(), all.end(), "upsert p" + std::to_string(1000 + pages - 1) + " ");
  ASSERT_NE(saved, all.end());
  ASSERT_NE(last, all.end());
  EXPECT_LT(saved, last) << "the saved page waited behind the backlog";
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.starts_with("upsert p"); }),
            static_cast<std::ptrdiff_t>(pages))
      << "every backlog page once, the one saved again not a second time";
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM pages"), std::to_string(pages + 2));
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) || '|' || (SELECT CAST(count(*) AS TEXT) FROM pages WHERE slug = 'hub' AND "
                 "file_mtime IS NOT NULL) FROM links JOIN pages ON pages.id = links.src_page WHERE pages.slug = 'hub'"),
            std::to_string(kLinksPerIndexCall + 5) + "|1")
      << "a page of many links, written over several calls, whole and with its time";
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM links WHERE dst_slug = 'saved' AND dst_page IS NOT NULL"), std::to_string(pages));
  EXPECT_NE(err.find("memory watcher: ingest " + (root() / "bad.md").string() + " failed"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace vault_watcher_test
}  // namespace tavrin::memory::vault
