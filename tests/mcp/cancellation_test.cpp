#include <gtest/gtest.h>

#include <mutex>

#include "core/cancellation.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"

namespace tavrin::mcp {
namespace {

TEST(CancellationSignal, ChildrenFollowTheirParentAndEveryWaiterIsReleased) {
  CancellationSignal root;
  CancellationSignal child = root.child();
  CancellationSignal grandchild = child.child();
  child.fire();
  EXPECT_TRUE(grandchild.fired());
  EXPECT_FALSE(root.fired()) << "a child never fires its parent";

  CancellationSignal other = root.child();
  Runtime runtime;
  runtime.start(2);
  int released = 0;
  std::mutex mutex;
  auto waiter = [&](CancellationSignal signal) -> Task<void> {
    co_await signal.wait();
    std::lock_guard lock(mutex);
    ++released;
  };
  TaskHandle first = spawn_with_handle(runtime.executor(), waiter(other), "first waiter");
  TaskHandle second = spawn_with_handle(runtime.executor(), waiter(root), "second waiter");
  root.fire();
  root.fire();
  first.join_blocking();
  second.join_blocking();
  EXPECT_EQ(released, 2);
  EXPECT_TRUE(other.fired());
  // A signal that already fired does not wait.
  run_current_thread(waiter(grandchild));
  EXPECT_EQ(released, 3);
}

}  // namespace
}  // namespace tavrin::mcp
