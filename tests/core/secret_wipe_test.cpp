// Wiping secrets: every byte of a buffer's storage, the spare tail included, is zero afterwards.
#include "core/secret_wipe.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

bool all_zero(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

TEST(WipeString, ZeroesTheWholeCapacityAndKeepsTheStorage) {
  std::string text;
  text.reserve(32);
  text.assign("0123456789");
  const std::size_t capacity = text.capacity();
  const char* storage = text.data();
  wipe_string(text);
  EXPECT_EQ(text.size(), 0u);
  EXPECT_EQ(text.capacity(), capacity);
  EXPECT_EQ(text.data(), storage);
  EXPECT_TRUE(all_zero(storage, capacity));
}

TEST(WipeString, ZeroesTheTailOfALongerEarlierValue) {
  std::string text(100, 's');
  text.resize(4);  // the old secret's tail stays in the storage beyond the length
  const char* storage = text.data();
  const std::size_t capacity = text.capacity();
  ASSERT_EQ(storage[50], 's');
  wipe_string(text);
  EXPECT_TRUE(all_zero(storage, capacity));
}

TEST(WipeString, LeavesAnEmptyTextEmpty) {
  std::string text;
  wipe_string(text);
  EXPECT_TRUE(text.empty());
}

TEST(WipedString, WipesTheTextItWasMovedFrom) {
  std::string secret(40, 'k');
  WipedString from(std::move(secret));
  const char* storage = from.str().data();
  WipedString to(std::move(from));
  EXPECT_EQ(to.str(), std::string(40, 'k'));
  EXPECT_TRUE(from.empty());
  // The storage moved with the text; the short buffer left behind holds nothing.
  EXPECT_EQ(to.str().data(), storage);
  EXPECT_TRUE(all_zero(from.str().data(), from.str().capacity()));
}

TEST(WipedString, WipesTheTextItTookWhetherInlineOrOnTheHeap) {
  for (std::size_t length : {std::size_t{9}, std::size_t{40}}) {
    std::string secret(length, 'k');
    const char* storage = secret.data();
    const std::size_t capacity = secret.capacity();
    WipedString held(std::move(secret));
    EXPECT_EQ(held.str(), std::string(length, 'k'));
    EXPECT_TRUE(secret.empty());
    // A short text stays in the source's inline buffer after the move: that buffer holds nothing now.
    if (storage != held.str().data()) {
      EXPECT_TRUE(all_zero(storage, capacity)) << length;
    }
    EXPECT_TRUE(all_zero(secret.data(), secret.capacity())) << length;
  }
}

}  // namespace
}  // namespace tavrin
