#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform_test_util.hpp"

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

}  // namespace
}  // namespace tavrin::platform
