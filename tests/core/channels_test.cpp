// The one-shot channel and the bounded queue: values arrive, and each side learns when the other is gone.
#include "core/channels.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(OneShot, DeliversItsValueOrTellsTheSenderLeft) {
  {
    auto [sender, receiver] = make_one_shot<std::string>();
    EXPECT_FALSE(sender.receiver_gone());
    EXPECT_TRUE(sender.send("done"));
    EXPECT_EQ(run_current_thread(receiver.receive()), std::optional<std::string>("done"));
  }
  {
    auto [sender, receiver] = make_one_shot<std::string>();
    { auto gone = std::move(sender); }
    EXPECT_EQ(run_current_thread(receiver.receive()), std::nullopt) << "a sender gone without a value";
  }
  {
    auto [sender, receiver] = make_one_shot<std::string>();
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.receiver_gone());
    EXPECT_FALSE(sender.send("late")) << "nobody receives it";
  }
}

TEST(BoundedQueue, FirstInFirstOutRefusesWhenFullOrClosedAndEndsAfterTheSender) {
  auto [sender, receiver] = make_bounded_queue<int>(2);
  EXPECT_EQ(sender.try_put(1), PutOutcome::accepted);
  EXPECT_EQ(sender.try_put(2), PutOutcome::accepted);
  EXPECT_EQ(sender.try_put(3), PutOutcome::full);
  EXPECT_EQ(run_current_thread(receiver.take()), std::optional<int>(1));
  EXPECT_EQ(sender.try_put(4), PutOutcome::accepted);
  {
    auto ended = std::move(sender);
  }
  EXPECT_EQ(run_current_thread(receiver.take()), std::optional<int>(2)) << "what was put is still taken";
  EXPECT_EQ(run_current_thread(receiver.take()), std::optional<int>(4));
  EXPECT_EQ(run_current_thread(receiver.take()), std::nullopt);

  auto [open_sender, closed_receiver] = make_bounded_queue<int>(1);
  { auto gone = std::move(closed_receiver); }
  EXPECT_EQ(open_sender.try_put(1), PutOutcome::closed);
}

TEST(AsyncQueue, PopsInOrderDrainsAfterCloseUnlessDroppedAndRefusesLatePushes) {
  AsyncQueue<std::string> queue;
  EXPECT_TRUE(queue.push("a"));
  EXPECT_TRUE(queue.push("b"));
  EXPECT_EQ(run_current_thread(queue.pop()), std::optional<std::string>("a"));
  queue.close();
  EXPECT_FALSE(queue.push("late"));
  EXPECT_EQ(run_current_thread(queue.pop()), std::optional<std::string>("b")) << "queued before the close";
  EXPECT_EQ(run_current_thread(queue.pop()), std::nullopt);

  AsyncQueue<std::string> dropping;
  EXPECT_TRUE(dropping.push("unsent"));
  dropping.close(true);
  EXPECT_EQ(run_current_thread(dropping.pop()), std::nullopt);
}

TEST(AsyncQueue, AWaitingPopWakesForAPushFromAnotherThread) {
  AsyncQueue<int> queue;
  std::thread pusher([&] { EXPECT_TRUE(queue.push(7)); });
  EXPECT_EQ(run_current_thread(queue.pop()), std::optional<int>(7));
  pusher.join();
}

TEST(AsyncQueue, AnOwnersWakeEventIsSetByPushAndCloseWhileTryPopTakesWithoutWaiting) {
  AsyncEvent wake;
  AsyncQueue<int> queue(wake);
  EXPECT_EQ(queue.try_pop(), std::nullopt);
  EXPECT_FALSE(queue.drained());
  std::thread pusher([&] { EXPECT_TRUE(queue.push(1)); });
  EXPECT_TRUE(run_current_thread(wake.wait()).has_value());
  pusher.join();
  EXPECT_TRUE(queue.push(2));
  queue.close();
  EXPECT_TRUE(run_current_thread(wake.wait()).has_value()) << "set by the later push and the close";
  EXPECT_EQ(queue.try_pop(), std::optional<int>(1));
  EXPECT_FALSE(queue.drained()) << "an item is still queued";
  EXPECT_EQ(queue.try_pop(), std::optional<int>(2));
  EXPECT_TRUE(queue.drained());
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

}  // namespace
}  // namespace tavrin
