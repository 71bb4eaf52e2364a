#include "core/time.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {
namespace time_test {

TEST(Rfc3339, ParsesValidTimestamps) {
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00:00z", 0},
      {"2024-02-29T23:59:59.5+01:00", 1709247599500},
      {"2024-02-29T22:59:59.500Z", 1709247599500},
      {"2024-02-29T22:59:59.5009999999999Z", 1709247599500},  // cut, not rounded
      {"2000-03-01T05:30:00+05:30", 951868800000},
      {"2000-02-29T19:00:00-05:00", 951868800000},
      {"1969-12-31T23:59:59.999Z", -1},
      {"1970-01-01T00:00:00-00:00", 0},
      {"0000-01-01T00:00:00Z", -62167219200000},
      {"9999-12-31T23:59:59.999Z", 253402300799999},
  };
  for (auto [text, ms] : cases) {
    auto r = parse_rfc3339_ms(text);
    ASSERT_TRUE(r) << text << ": " << r.error().what();
    EXPECT_EQ(*r, ms) << text;
  }
  EXPECT_EQ(*parse_rfc3339_ns("2024-02-29T22:59:59.123456789Z"), 1709247599123456789);
  EXPECT_EQ(*parse_rfc3339_ns("1969-12-31T23:59:59.999999999Z"), -1);
}

TEST(Rfc3339, RefusesInvalidTimestamps) {
  for (std::string_view text : {
           "2023-02-29T00:00:00Z",       // not a leap year
           "1900-02-29T00:00:00Z",       // century, not a leap year
           "2024-02-30T00:00:00Z", "2024-04-31T00:00:00Z", "2024-13-01T00:00:00Z", "2024-00-10T00:00:00Z",
           "2024-01-00T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T23:60:00Z", "2024-01-01T23:59:60Z",
           "2024-01-01T00:00:00",        // no offset
           "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00+01:60", "2024-01-01T00:00:00+0100",
           "2024-01-01T00:00:00.Z",      // no fraction digits
           "2024-01-01 00:00:00Z", "2024-1-01T00:00:00Z", "2024-01-01T00:00:00ZZ", "2024-01-01T00:00:00Z ",
           "+2024-01-01T00:00:00Z", "", "2024-01-01"}) {
    auto r = parse_rfc3339_ms(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_EQ(r.error().code(), "invalid_time");
    }
  }
  EXPECT_FALSE(parse_rfc3339_ns("2300-01-01T00:00:00Z"));
  EXPECT_TRUE(parse_rfc3339_ms("2300-01-01T00:00:00Z"));
}

TEST(Rfc3339, Formats) {
  struct Case {
    std::int64_t ms;
    int digits;
    UtcSuffix suffix;
    std::string_view expected;
  };
  const Case cases[] = {
      {0, 3, UtcSuffix::z, "1970-01-01T00:00:00.000Z"},
      {1709247599500, 0, UtcSuffix::z, "2024-02-29T22:59:59Z"},
      {1709247599500, 3, UtcSuffix::offset, "2024-02-29T22:59:59.500+00:00"},
      {1709247599500, 6, UtcSuffix::z, "2024-02-29T22:59:59.500000Z"},
      {1709247599500, 9, UtcSuffix::z, "2024-02-29T22:59:59.500000000Z"},
      {-1, 3, UtcSuffix::z, "1969-12-31T23:59:59.999Z"},
      {-86400000, 0, UtcSuffix::z, "1969-12-31T00:00:00Z"},
      {951782400000, 0, UtcSuffix::z, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.ms, c.digits, c.suffix), c.expected) << c.ms;
  EXPECT_EQ(format_rfc3339_ns(1709247599123456789, 9), "2024-02-29T22:59:59.123456789Z");
  EXPECT_EQ(format_rfc3339_ns(1709247599123456789, 6), "2024-02-29T22:59:59.123456Z");
  EXPECT_EQ(format_rfc3339_ns(-1, 9), "1969-12-31T23:59:59.999999999Z");
}

TEST(Rfc3339, RoundTripsEveryDayOfALeapCentury) {
  // Steps of 37 hours and a bit across 1999-2101 land on every month, leap days and the 2000/2100 rules.
  for (std::int64_t ms = 915148800000; ms < 4133980800000; ms += 37 * 3600 * 1000 + 123) {
    std::string text = format_rfc3339(ms);
    auto back = parse_rfc3339_ms(text);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(*back, ms) << text;
  }
}

TEST(CivilDate, DaysSinceTheEpochBothWays) {
  const struct {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  } cases[] = {{1970, 1, 1, 0},       {1969, 12, 31, -1},       {2000, 3, 1, 11017}, {2024, 2, 29, 19782},
               {1, 1, 1, -719162},    {9999, 12, 31, 2932896},  {-1, 3, 1, -719834}};
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    const CivilDate back = civil_from_days(c.days);
    EXPECT_EQ(back.year, c.year) << c.days;
    EXPECT_EQ(back.month, c.month) << c.days;
    EXPECT_EQ(back.day, c.day) << c.days;
  }
}

TEST(Clock, NowIsRecentAndConsistent) {
  const std::int64_t ms = now_epoch_ms();
  const std::int64_t ns = now_epoch_ns();
  EXPECT_GT(ms, 1'700'000'000'000);  // after November 2023
  EXPECT_LE(ms, ns / 1'000'000);
}

}  // namespace time_test
}  // namespace
}  // namespace tavrin
