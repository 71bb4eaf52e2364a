#include "core/wire/secret_bytes.hpp"

#include <sstream>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavrin {
namespace {
namespace secret_bytes_test {

static_assert(!std::is_copy_constructible_v<SecretBytes>);
static_assert(!std::is_copy_assignable_v<SecretBytes>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);

TEST(SecretBytes, NeverPrintsItsContents) {
  auto secret = SecretBytes::from_string("hunter2");
  EXPECT_EQ(fmt::format("key={}", secret), "key=[redacted]");
  EXPECT_EQ(fmt::format("{:>12}", secret), "  [redacted]");
  std::ostringstream out;
  PrintTo(secret, &out);
  EXPECT_EQ(out.str(), "[redacted]");
  EXPECT_EQ(testing::PrintToString(secret), "[redacted]");
}

TEST(SecretBytes, MoveCloneResizeAndCompare) {
  auto a = SecretBytes::from_string("abcdef");
  SecretBytes b = a.clone();
  EXPECT_EQ(a, b);
  EXPECT_NE(a.data(), b.data());

  SecretBytes c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is part of the contract
  EXPECT_EQ(c.as_string_view(), "abcdef");

  c = SecretBytes::from_string("xy");
  EXPECT_EQ(c.as_string_view(), "xy");
  c.resize(4);
  EXPECT_EQ(to_string(c.view()), std::string("xy\0\0", 4));
  c.resize(1);
  EXPECT_EQ(c.as_string_view(), "x");
  EXPECT_NE(c, b);
  EXPECT_NE(SecretBytes::from_string("abcdeg"), b);

  Bytes source = to_bytes("token");
  SecretBytes taken(std::move(source));
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(taken.as_string_view(), "token");

  EXPECT_EQ(SecretBytes::joined({"x'", "", "0a1b", "'"}).as_string_view(), "x'0a1b'");
  EXPECT_TRUE(SecretBytes::joined({"", ""}).empty());

  taken.clear();
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(taken, SecretBytes());
  EXPECT_EQ(SecretBytes(3), SecretBytes(to_bytes(std::string(3, '\0'))));
}

TEST(SecretBytes, TakingOverABufferWipesItsWholeStorage) {
  Bytes source(64, 's');
  source.resize(5);  // the tail of the longer secret stays in the storage beyond the size
  const std::uint8_t* storage = source.data();
  const std::size_t capacity = source.capacity();
  ASSERT_EQ(storage[40], 's');
  SecretBytes taken(std::move(source));
  EXPECT_EQ(taken.as_string_view(), "sssss");
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the buffer is emptied, its storage kept
  ASSERT_EQ(source.data(), storage);
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(storage[i], 0) << "byte " << i;
}

}  // namespace secret_bytes_test
}  // namespace
}  // namespace tavrin
