#include <algorithm>

#include <gtest/gtest.h>

#include "memory/vault/raw_log.hpp"
#include "memory/vault/source_watch.hpp"
#include "platform/folder_watch.hpp"
#include "status_cells/cells.hpp"
#include "memory_test_support.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::memory::vault {
namespace source_watch_test {

namespace fs = std::filesystem;
using test::eventually;

// A vault whose sources.yaml the test writes, and the tasks watch_sources starts on a runtime.
class SourceWatchers : public memory::testing::MemoryWorld {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    runtime_.start(2);
  }
  void TearDown() override {
    for (const WatchTask& task : tasks_) task.stop();
    for (const WatchTask& task : tasks_) {
      Status ended = run_current_thread(task.ended());
      EXPECT_TRUE(ended) << ended.error().what();
    }
    tasks_.clear();  // their strands belong to the runtime
  }

  fs::path root() const { return memory_root() / "default"; }
  void declare(const std::string& yaml) { write(root() / "sources.yaml", "sources:\n" + yaml); }
  void start(SourceWatchOptions options = {}) {
    options.timings.quiet = std::chrono::milliseconds(30);
    SourceWatches started = watch_sources(runtime_.executor(), root(), options);
    tasks_ = std::move(started.tasks);
    configured_ = started.configured;
  }
  std::vector<LogEvent> logged() {
    auto events = read_log_events(raw_logs_dir(root()));
    return events ? *events : std::vector<LogEvent>{};
  }
  static std::string error_text() {
    auto error = status::status_cell_snapshot(kSourceWatchersCell).last_error;
    return error ? error->message : "";
  }

  std::vector<WatchTask> tasks_;
  std::optional<bool> configured_;

 private:
  Runtime runtime_;
};

TEST_F(SourceWatchers, OnlyFolderWatchEntriesStartAndTheFlagSaysSo) {
  declare("  - {id: mail, kind: gmail, trigger: pull}\n  - {id: hook, kind: folder, trigger: push}\n"
          "  - {id: caps, kind: Folder, trigger: watch, path: /tmp}\n  - {id: pulled, kind: folder, trigger: pull, path: /tmp}\n");
  status::record_status_error(kSourceWatchersCell, "earlier");
  start();
  EXPECT_TRUE(tasks_.empty());
  EXPECT_EQ(configured_, false);
  // The start records a success after the earlier error; in the same millisecond the error still counts,
  // so the health the cell reads depends on the clock and the times are what is checked.
  const status::StatusCell cell = status::status_cell_snapshot(kSourceWatchersCell);
  ASSERT_TRUE(cell.last_error);
  EXPECT_GE(cell.last_ok_ms, cell.last_error->at_ms);
}

TEST_F(SourceWatchers, EveryChangedPathBecomesOneEventPerDeclaringSource) {
  const fs::path watched = temp() / "watched";
  fs::create_directories(watched / "sub");
  declare("  - {id: one, kind: folder, trigger: watch, path: '" + watched.string() + "'}\n"
          "  - {id: two, kind: folder, trigger: watch, path: '" + watched.string() + "'}\n"
          "  - {id: nopath, kind: folder, trigger: watch}\n"
          "  - {id: absent, kind: folder, trigger: watch, path: '" + (temp() / "absent").string() + "'}\n");
  ::testing::internal::CaptureStderr();
  start();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(tasks_.size(), 2u);
  EXPECT_EQ(configured_, true);
  EXPECT_NE(err.find("memory watcher: source nopath missing path\n"), std::string::npos) << err;
  EXPECT_NE(err.find("memory watcher: source absent path " + (temp() / "absent").string() + " does not exist; skipping\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(status::status_cell_healthy(kSourceWatchersCell));
  EXPECT_EQ(error_text(), "source absent path " + (temp() / "absent").string() + " does not exist");

  // Hidden files and deep paths too; a later success of any source clears the cell.
  const fs::path file = watched / "sub" / ".notes.txt";
  write(file, "hello");
  ASSERT_TRUE(eventually([&] {
    auto events = logged();
    return std::count_if(events.begin(), events.end(), [&](const LogEvent& e) { return e.text == file.string(); }) == 2;
  }));
  std::vector<std::string> ids;
  for (const LogEvent& event : logged()) {
    if (event.text != file.string()) continue;
    ids.push_back(event.source);
    EXPECT_EQ(event.kind, "file");
    EXPECT_EQ(event.ref, "file://" + file.string());
    EXPECT_FALSE(event.channel || event.actor || event.meta_json);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(status::status_cell_healthy(kSourceWatchersCell));
}

TEST_F(SourceWatchers, ASourceHoldingTheVaultLogsNoChangeOfTheRawLogItself) {
  fs::create_directories(raw_logs_dir(root()));
  declare("  - {id: all, kind: folder, trigger: watch, path: '" + memory_root().string() + "'}\n");
  start();
  ASSERT_EQ(tasks_.size(), 1u);
  auto logged_once = [&](const fs::path& file) {
    return eventually([&] {
      auto events = logged();
      return std::any_of(events.begin(), events.end(), [&](const LogEvent& e) { return e.text == file.string(); });
    });
  };
  // The first event's append changes the day's file; the second path is written after that change.
  write(root() / "first.md", "x");
  ASSERT_TRUE(logged_once(root() / "first.md"));
  write(root() / "second.md", "y");
  ASSERT_TRUE(logged_once(root() / "second.md"));
  for (const LogEvent& event : logged()) {
    EXPECT_EQ(event.text.find(raw_logs_dir(root()).string()), std::string::npos) << event.text;
  }
}

TEST_F(SourceWatchers, UnreadableDeclarationsStartNothing) {
  declare("  - {id: a, kind: folder, trigger: watch, path: /tmp}\n  - {id: a, kind: folder, id: b, trigger: watch}\n");
  ::testing::internal::CaptureStderr();
  start();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(tasks_.empty());
  EXPECT_EQ(error_text(), "load sources.yaml");
  // The terminal's line names the step alone (with no log file, as here, the cause follows on a line of its own).
  EXPECT_EQ(err.substr(0, err.find('\n') + 1), "memory::vault::ingest::source_watcher failed: load sources.yaml\n");
}

TEST_F(SourceWatchers, ASourceWatchesAtMostItsCapOfFolders) {
  const fs::path big = temp() / "big";
  for (const char* sub : {"a", "b", "c"}) fs::create_directories(big / sub);
  declare("  - {id: big, kind: folder, trigger: watch, path: '" + big.string() + "'}\n");
  ::testing::internal::CaptureStderr();
  start({.max_watches = 2});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(tasks_.size(), 1u) << "watched as far as the cap allows";
  EXPECT_TRUE(error_text().starts_with("source big path " + big.string() + " is only partly watched: "))
      << error_text();
  EXPECT_NE(err.find("memory watcher: watch " + big.string() + " incomplete: "), std::string::npos) << err;
  // Changes in the root still arrive.
  write(big / "top.txt", "x");
  ASSERT_TRUE(eventually([&] {
    auto events = logged();
    return std::any_of(events.begin(), events.end(), [&](const LogEvent& e) { return e.text == (big / "top.txt").string(); });
  }));
}

TEST(SourceHomePaths, OnlyATildeSlashIsExpanded) {
  test::ScopedEnv home("HOME", "/home/someone");
  struct Case {
    const char* text;
    const char* path;
  } cases[] = {
      {"~/Desktop", "/home/someone/Desktop"},
      {"~/", "/home/someone/"},
      {"~", "~"},
      {"~\\Desktop", "~\\Desktop"},
      {"~other/x", "~other/x"},
      {"/abs/~/x", "/abs/~/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_home_path(c.text), fs::path(c.path)) << c.text;
}

}  // namespace source_watch_test
}  // namespace tavrin::memory::vault
