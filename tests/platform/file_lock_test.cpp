#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform_test_util.hpp"
#include "support/odd_files.hpp"

namespace tavrin::platform {
namespace {

using platform_test::ScopedHome;

TEST(FileLock, HeldLockRefusesOthersAndIsFreedWithItsOwner) {
  ScopedHome home;
  const auto path = home.root() / "owner.lock";
  auto first = FileLock::try_acquire(path);
  ASSERT_TRUE(first && *first);
  auto second = FileLock::try_acquire(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  first->reset();
  auto third = FileLock::try_acquire(path, LockOpen::existing);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
}

TEST(FileLock, OnlyARegularFileOpensAsALockAndNothingWaits) {
  // A FIFO would hold open() until a writer came; a link would lock (or create) a file elsewhere.
  ScopedHome home;
  for (test::OddFile kind : test::odd_files()) {
    const auto path = home.root() / ("odd-" + test::odd_file_name(kind) + ".lock");
    test::make_odd_file(path, kind);
    for (LockOpen open : {LockOpen::create, LockOpen::existing, LockOpen::read_only}) {
      auto fd = open_lock_file(path, open);
      if (kind == test::OddFile::large) {
        EXPECT_TRUE(fd) << "a long file is still a lock file";
        continue;
      }
      ASSERT_FALSE(fd) << test::odd_file_name(kind);
      // A folder opened for writing fails in open() itself (EISDIR); the others are named for what they are.
      if (kind != test::OddFile::folder || open == LockOpen::read_only) {
        EXPECT_EQ(fd.error().code(), "not_regular_file") << test::odd_file_name(kind) << ": " << fd.error().what();
      }
    }
    auto lock = FileLock::try_acquire(path);
    EXPECT_EQ(static_cast<bool>(lock), kind == test::OddFile::large) << test::odd_file_name(kind);
  }
  auto missing = open_lock_file(home.root() / "missing.lock", LockOpen::read_only);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "errno:2");
}

TEST(FileLock, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
  // Classic fcntl locks would drop here: they belong to the process and go with any close.
  ScopedHome home;
  const auto path = home.root() / "session.lock";
  auto held = FileLock::try_acquire(path);
  ASSERT_TRUE(held && *held);
  ::close(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto other = FileLock::try_acquire(path);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
}

TEST(FileLock, WaitingFormBlocksUntilTheHolderReleases) {
  ScopedHome home;
  const auto path = home.root() / "wait.lock";
  auto held = FileLock::try_acquire(path);
  ASSERT_TRUE(held && *held);
  std::atomic<bool> acquired = false;
  std::thread waiter([&] {
    auto lock = FileLock::acquire(path);
    acquired = lock.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired);
  held->reset();
  waiter.join();
  EXPECT_TRUE(acquired);
}

TEST(FileLock, SharedHoldersExcludeOnlyAnExclusiveOne) {
  ScopedHome home;
  const auto path = home.root() / "db.lock";
  auto open_fd = [&] { return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)); };
  UniqueFd reader1 = open_fd(), reader2 = open_fd(), writer = open_fd();
  EXPECT_TRUE(*try_lock_shared(reader1.get()));
  EXPECT_TRUE(*try_lock_shared(reader2.get()));
  EXPECT_FALSE(*try_lock_exclusive(writer.get()));
  reader1.reset();
  ASSERT_TRUE(unlock(reader2.get()));
  EXPECT_TRUE(*try_lock_exclusive(writer.get()));
  EXPECT_FALSE(*try_lock_shared(open_fd().get()));
}

TEST(FileLock, ExistingFormNeedsTheFile) {
  ScopedHome home;
  EXPECT_FALSE(FileLock::try_acquire(home.root() / "missing.lock", LockOpen::existing));
}

// The folder lock holds against any other open of the folder, in this process too, until its descriptor
// closes; a link in the folder's place is refused rather than followed.
TEST(FileLock, AFolderLockHoldsAgainstEveryOtherOpenUntilItCloses) {
  ScopedHome home;
  const auto folder = home.root() / "cache";
  std::filesystem::create_directories(folder);
  auto held = lock_folder(folder);
  ASSERT_TRUE(held) << held.error().what();
  UniqueFd other(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(other);
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  held->reset();
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

  std::filesystem::create_directory_symlink(folder, home.root() / "linked");
  auto linked = lock_folder(home.root() / "linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code(), "not_directory");
  EXPECT_FALSE(lock_folder(home.root() / "missing"));
}

}  // namespace
}  // namespace tavrin::platform
