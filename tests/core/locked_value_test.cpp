#include "core/locked_value.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin {
namespace {
namespace locked_value_test {

TEST(LockedValue, GetCopiesSetReplacesAndWithUpdatesInPlace) {
  LockedValue<std::vector<std::string>> names(std::vector<std::string>{"first"});
  std::vector<std::string> copy = names.get();
  names.with([](std::vector<std::string>& held) { held.push_back("second"); });
  EXPECT_EQ(copy, std::vector<std::string>{"first"});
  EXPECT_EQ(names.with([](const std::vector<std::string>& held) { return held.size(); }), 2u);
  names.set({"third"});
  EXPECT_EQ(names.get(), std::vector<std::string>{"third"});
}

// The replaced value's destructor may read the same value again: it runs after the lock is let go.
TEST(LockedValue, ReplacedValueEndsOutsideTheLock) {
  LockedValue<std::shared_ptr<int>> held;
  std::shared_ptr<int> seen_at_end;
  held.set(std::shared_ptr<int>(new int(1), [&](int* old) {
    seen_at_end = held.get();
    delete old;
  }));
  held.set(std::make_shared<int>(2));
  ASSERT_NE(seen_at_end, nullptr);
  EXPECT_EQ(*seen_at_end, 2);
}

TEST(LockedValue, ConcurrentUpdatesAreNotLost) {
  LockedValue<int> count;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) count.with([](int& value) { ++value; });
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(count.get(), 4000);
}

}  // namespace locked_value_test
}  // namespace
}  // namespace tavrin
