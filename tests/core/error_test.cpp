#include "core/error.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c, "bad_digit");
  return c - '0';
}

Result<int> sum_digits(std::string_view text) {
  int total = 0;
  for (char c : text) {
    TAVRIN_ASSIGN_OR_RETURN(int d, parse_digit(c), "parse digits");
    total += d;
  }
  return total;
}

Status check(std::string_view text) {
  TAVRIN_RETURN_IF_ERROR(sum_digits(text), "check input");
  return {};
}

TEST(Error, ContextChainRendersOutermostFirst) {
  auto r = check("12x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "check input: parse digits: not a digit: x");
  EXPECT_EQ(r.error().message(), "not a digit: x");
  EXPECT_EQ(r.error().code(), "bad_digit");
}

TEST(Error, SuccessPassesThrough) {
  EXPECT_EQ(*sum_digits("123"), 6);
  EXPECT_TRUE(check("9"));
  EXPECT_EQ(*with_context(Result<int>(4), "unused"), 4);
  EXPECT_EQ(with_context(parse_digit('a'), "outer").error().what(), "outer: not a digit: a");
}

TEST(Error, ErrnoErrorCarriesCode) {
  Error e = errno_error("open /nope", ENOENT);
  EXPECT_EQ(e.what(), "open /nope: No such file or directory");
  EXPECT_EQ(e.code(), "errno:2");
}

}  // namespace
}  // namespace tavrin
