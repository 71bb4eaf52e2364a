// The maker-cloud transport's helpers: DPoP challenge codes, the server clock offset from HTTP dates,
// header checks and the status texts.
#include "auth/personal/transport.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tavrin::auth::personal {
namespace {

TEST(DpopErrorCode, TakesOnlyTheExactChallengeOfA401) {
  struct Case {
    int status;
    std::optional<std::string> value;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {401, R"(DPoP error="session_revoked")", "session_revoked"},
      {401, R"(DPoP error="invalid_dpop_proof", error_description="x")", R"(invalid_dpop_proof", error_description="x)"},
      {401, R"(DPoP  error="session_revoked")", std::nullopt},
      {401, R"(dpop error="session_revoked")", std::nullopt},
      {401, R"(Bearer error="invalid_token")", std::nullopt},
      {401, R"(DPoP error=")", std::nullopt},
      {401, "DPoP error=\"caf\xc3\xa9\"", std::nullopt},
      {401, std::nullopt, std::nullopt},
      {400, R"(DPoP error="session_revoked")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    HttpHeaders headers;
    if (c.value) {
      headers.add("WWW-Authenticate", *c.value);
      headers.add("WWW-Authenticate", R"(DPoP error="second")");  // only the first value counts
    }
    EXPECT_EQ(dpop_error_code(c.status, headers), c.code);
  }
}

TEST(ServerClockOffset, ReadsTheThreeDateFormsWithinNineHundredSeconds) {
  const std::uint64_t local = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::optional<std::string> date;
    std::optional<std::int64_t> offset;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
      {"Sun Nov  6 08:49:37 1994", 0},
      {"Sun, 06 Nov 1994 09:04:37 GMT", 900},
      {"Sun, 06 Nov 1994 08:34:37 GMT", -900},
      {"Sun, 06 Nov 1994 09:04:38 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
      {"yesterday", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date.value_or("(none)"));
    std::optional<std::string_view> date;
    if (c.date) date = *c.date;
    auto offset = server_clock_offset(date, local);
    ASSERT_EQ(offset.has_value(), c.offset.has_value());
    if (offset) {
      EXPECT_EQ(*offset, *c.offset);
    } else {
      EXPECT_EQ(offset.error().what(), kCheckClockText);
    }
  }
}

// A date that does not exist is no HTTP date, in each of the three forms, even where the day it would run
// on to matches the local clock.
TEST(ServerClockOffset, RefusesDatesThatDoNotExist) {
  struct Case {
    const char* date;
    std::uint64_t local;
    bool read;
  };
  const Case cases[] = {
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199, true},
      {"Mon, 30 Feb 2026 12:00:00 GMT", 1772452800, false},     // 2 March
      {"Sat, 29 Feb 2025 00:00:00 GMT", 1740787200, false},     // 1 March, no leap year
      {"Fri, 31 Apr 2026 08:00:00 GMT", 1777622400, false},     // 1 May
      {"Monday, 31-Apr-95 10:00:00 GMT", 799322400, false},     // 1 May 1995
      {"Mon Feb 30 12:00:00 2026", 1772452800, false},          // asctime
      {"Thu, 01 Jan 2026 24:00:00 GMT", 1767312000, false},     // 2 January
      {"Thu, 01 Jan 2026 23:60:00 GMT", 1767312000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    auto offset = server_clock_offset(std::string_view(c.date), c.local);
    ASSERT_EQ(offset.has_value(), c.read);
    if (offset) {
      EXPECT_EQ(*offset, 0);
    } else {
      EXPECT_EQ(offset.error().what(), kCheckClockText);
    }
  }
}

TEST(CloudClock, SaturatesAtZero) {
  EXPECT_EQ(cloud_now_secs(real_clock(), std::numeric_limits<std::int64_t>::min()), 0u);
  EXPECT_GE(cloud_now_secs(real_clock(), 600), unix_now_secs(real_clock()) + 600 - 1);
}

TEST(CloudHeaders, RefuseControlBytesAndWordStatuses) {
  EXPECT_TRUE(credential_header_value("a\tb\x80"));
  for (std::string_view bad : {std::string_view("a\nb"), std::string_view("\x7f"), std::string_view("a\0b", 3)}) {
    auto value = credential_header_value(bad);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().what(), "Invalid cloud credential");
  }
  EXPECT_EQ(personal_cloud_status_error(403), kAccessDeniedText);
  EXPECT_EQ(personal_cloud_status_error(500), kServiceUnavailableText);
  EXPECT_EQ(personal_cloud_status_error(599), kServiceUnavailableText);
  EXPECT_EQ(personal_cloud_status_error(404), std::nullopt);
  EXPECT_EQ(personal_cloud_status_error(600), std::nullopt);
}

}  // namespace
}  // namespace tavrin::auth::personal
