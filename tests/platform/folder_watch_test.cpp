#include "platform/folder_watch.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::platform {
namespace folder_watch_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

TEST(ChangeDebouncer, APathIsDueOnceItsChangesWereQuietInOrderOfItsFirstChange) {
  using T = ChangeDebouncer::Clock::time_point;
  const T t0{};
  ChangeDebouncer debouncer(100ms);
  EXPECT_FALSE(debouncer.next_due());
  debouncer.note("/a", t0);
  debouncer.note("/b", t0 + 10ms);
  debouncer.note("/a", t0 + 50ms);  // a later change of /a moves its quiet on, not its place
  EXPECT_EQ(debouncer.next_due(), t0 + 110ms);
  EXPECT_TRUE(debouncer.take_due(t0 + 109ms).empty());
  EXPECT_EQ(debouncer.take_due(t0 + 110ms), std::vector<fs::path>{"/b"});
  EXPECT_EQ(debouncer.next_due(), t0 + 150ms);
  debouncer.note("/c", t0 + 120ms);
  EXPECT_EQ(debouncer.take_due(t0 + 500ms), (std::vector<fs::path>{"/a", "/c"}));
  EXPECT_FALSE(debouncer.next_due());
  debouncer.note("/d", t0);
  EXPECT_EQ(debouncer.take_all(), std::vector<fs::path>{"/d"});
}

class FolderWatch : public ::testing::Test {
 protected:
  FolderWatch() { fs::create_directories(root()); }
  ~FolderWatch() override { watcher_.reset(); }  // no handler runs once it is gone

  fs::path root() const { return temp_.path() / "root"; }
  void create(FolderWatchOptions options) {
    options.quiet = 20ms;
    auto on_changes = [this](FolderChanges changes) {
      std::lock_guard lock(mutex_);
      for (auto& path : changes.paths) paths_.push_back(path.lexically_relative(temp_.path()).string());
    };
    auto on_error = [this](const Error& error) {
      std::lock_guard lock(mutex_);
      errors_.push_back(error.code());
    };
    auto created = FolderWatcher::create(std::move(options), on_changes, on_error);
    ASSERT_TRUE(created) << created.error().what();
    watcher_ = std::move(*created);
  }
  bool seen(const std::string& path) {
    std::lock_guard lock(mutex_);
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
  }
  bool saw(const std::string& path) {
    return eventually([&] { return seen(path); });
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  static void write(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }

  test::TempDir temp_{"tavrin-folder-watch"};
  std::unique_ptr<FolderWatcher> watcher_;

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;   // guarded by mutex_
  std::vector<std::string> errors_;  // guarded by mutex_
};

TEST_F(FolderWatch, NewFoldersAreWatchedAndWhatTheyHeldIsReported) {
  fs::create_directories(root() / "skip");
  create({.skip_folder = [](const fs::path& folder) { return folder.filename() == "skip"; }});
  auto started = watcher_->watch(root());
  ASSERT_TRUE(started) << started.error().what();
  EXPECT_FALSE(started->incomplete);

  write(temp_.path() / "outside" / "deep" / "a.txt");
  fs::rename(temp_.path() / "outside", root() / "moved");
  EXPECT_TRUE(saw("root/moved/deep/a.txt"));
  write(root() / "moved" / "deep" / "b.txt");
  EXPECT_TRUE(saw("root/moved/deep/b.txt"));

  // Written first, so reported no later than the file written after it, had its folder a watch.
  write(root() / "skip" / "hidden.txt");
  write(root() / "last.txt");
  EXPECT_TRUE(saw("root/last.txt"));
  EXPECT_FALSE(seen("root/skip/hidden.txt")) << "a skipped folder has no watch";
  EXPECT_TRUE(errors().empty());
}

TEST_F(FolderWatch, ALinkedRootIsRefusedAndTheCapStopsNewWatches) {
  fs::create_directory_symlink(root(), temp_.path() / "link");
  create({.max_watches = 2});
  auto linked = watcher_->watch(temp_.path() / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code(), "errno:20") << linked.error().what();

  fs::create_directories(root() / "a");
  auto started = watcher_->watch(root());
  ASSERT_TRUE(started) << started.error().what();
  EXPECT_FALSE(started->incomplete) << "the root and one folder fit";
  fs::create_directories(root() / "b");
  EXPECT_TRUE(saw("root/b"));
  EXPECT_TRUE(eventually([&] { return errors() == std::vector<std::string>{"watch_limit"}; }));
  write(root() / "b" / "unseen.txt");
  write(root() / "a" / "seen.txt");
  EXPECT_TRUE(saw("root/a/seen.txt"));
  EXPECT_FALSE(seen("root/b/unseen.txt"));
}

}  // namespace folder_watch_test
}  // namespace tavrin::platform
