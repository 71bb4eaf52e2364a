#include "core/take_entry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin {
namespace {

// The value moves out whole (a move-only one too) and its entry goes; a missing key leaves the map as it was.
TEST(TakeEntry, MovesTheValueOutAndErasesOnlyItsEntry) {
  std::map<std::string, std::unique_ptr<int>, std::less<>> map;
  map.emplace("a", std::make_unique<int>(1));
  map.emplace("b", std::make_unique<int>(2));

  std::optional<std::unique_ptr<int>> taken = take_entry(map, std::string_view("a"));
  ASSERT_TRUE(taken.has_value());
  ASSERT_NE(*taken, nullptr);
  EXPECT_EQ(**taken, 1);
  EXPECT_FALSE(map.contains("a"));
  EXPECT_TRUE(map.contains("b"));

  EXPECT_FALSE(take_entry(map, std::string_view("a")).has_value());
  EXPECT_EQ(map.size(), 1U);
}

}  // namespace
}  // namespace tavrin
