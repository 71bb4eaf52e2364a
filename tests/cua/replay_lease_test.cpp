// Dropping a replay lease frees the lock for the next replay whatever became of its stop sentinel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cua/runs/replay_lease.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua {
namespace {

TEST(ReplayLease, DroppingReleasesLockSentinelAndWatcher) {
  test::TempDir folder("tavrin-replay-lease");
  std::shared_ptr<std::atomic<bool>> watcher;
  {
    auto lease = acquire_replay_lease(folder.path(), "r1");
    ASSERT_TRUE(lease) << lease.error().what();
    EXPECT_EQ(lease->stop_sentinel(), folder.path() / "automation-replay-r1.stop");
    watcher = lease->watcher_stop();
    auto second = acquire_replay_lease(folder.path(), "r2");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().what(), "automation replay already in progress");
    EXPECT_FALSE(watcher->load());
  }
  EXPECT_TRUE(watcher->load()) << "the watcher is told to stop";
  {
    auto again = acquire_replay_lease(folder.path(), "r3");
    ASSERT_TRUE(again) << "a sentinel that was never made still lets the lock go: " << again.error().what();
    std::ofstream(again->stop_sentinel()) << "";
    ReplayLease moved = std::move(*again);
    EXPECT_TRUE(std::filesystem::exists(moved.stop_sentinel())) << "a move releases nothing";
  }
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "automation-replay-r3.stop"));
  EXPECT_TRUE(acquire_replay_lease(folder.path(), "r4"));
}

}  // namespace
}  // namespace tavrin::cua
