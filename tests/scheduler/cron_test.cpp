// Custom schedules: the cron parser's refusals, the spacing rule over the next twelve runs, and runs on a
// zone's wall clock through its clock changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "scheduler/cron.hpp"
#include "scheduler/schedule_rules.hpp"
#include "support/utc_clock.hpp"
#include "successive_runs.hpp"

namespace tavrin::scheduler {
namespace {

using test::utc_millis;
using test::utc_shown;

std::string cron_parsed(const std::string& cron) {
  auto schedule = parse_schedule("custom", std::nullopt, std::nullopt, cron, "UTC");
  return schedule ? "ok" : schedule.error().what();
}

TEST(Cron, ParserRefusalsReachTheUserInsideTheScheduleMessage) {
  EXPECT_EQ(cron_parsed("*/15 9-17 * * MON-FRI"), "ok");
  EXPECT_EQ(cron_parsed("0 0 1,15 jan,Jul 7"), "ok");
  EXPECT_EQ(cron_parsed(""), "invalid cron expression : Invalid pattern: Pattern cannot be empty.");
  EXPECT_EQ(cron_parsed("* * * *"),
            "invalid cron expression * * * *: Invalid pattern: Pattern must consist of five or six fields (minute, "
            "hour, day, month, day of week, and optional second).");
  EXPECT_EQ(cron_parsed("0 * * * * *"),
            "invalid cron expression 0 * * * * *: Invalid pattern: Pattern must consist of five fields, seconds "
            "are not allowed by configuration.");
  for (const char* bad : {"0 9 * * 1#2", "0 9 * * 1;2", "@daily x y z w", "0\t0\n*\r* *", "0 0 * * *\n", "0 0 * * \x7f"}) {
    EXPECT_NE(cron_parsed(bad).find("Pattern contains illegal characters: "), std::string::npos) << bad;
  }
  // A control character is named as an escape, never written into the message as it is.
  EXPECT_EQ(parse_cron("0\t0\n*\r* *").error().what(),
            "Pattern contains illegal characters: '\\u0009' in '0\\u00090\\u000a*\\u000d* *'");
  for (const char* bad : {"60 * * * *", "0 24 * * *", "0 0 0 * *", "0 0 * 13 *", "0 0 * * 8", "5-1 * * * *",
                          "*/0 * * * *", "0 0 * FOO *", "? * * * *", "0 9 L * *"}) {
    EXPECT_NE(cron_parsed(bad).find(": Component error: "), std::string::npos) << bad << " -> " << cron_parsed(bad);
  }
  EXPECT_NE(cron_parsed("1,,2 * * * *").find(": Invalid pattern: "), std::string::npos);
  EXPECT_EQ(parse_schedule("custom", std::nullopt, std::nullopt, std::nullopt, "UTC").error().what(),
            "custom schedule needs a cron expression");
}

TEST(Cron, SpacingRuleLooksAtTheNextTwelveRuns) {
  struct Case {
    const char* cron;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"*/15 * * * *", std::nullopt},
      {"*/10 * * * *", "cron occurrences must be at least 15 minutes apart (found a 10-minute gap)"},
      {"*/5 * * * *", "cron occurrences must be at least 15 minutes apart (found a 5-minute gap)"},
      // Mostly a day apart, but two runs ten minutes apart every morning.
      {"0,10 9 * * *", "cron occurrences must be at least 15 minutes apart (found a 10-minute gap)"},
      {"0 9 * * 1-5", std::nullopt},
      {"7,22,37,52 * * * *", std::nullopt},
  };
  const std::int64_t now = utc_millis(2026, 6, 1, 10, 3);
  for (const Case& c : cases) {
    auto schedule = parse_schedule("custom", std::nullopt, std::nullopt, std::string(c.cron), "Europe/Berlin");
    ASSERT_TRUE(schedule) << schedule.error().what();
    EXPECT_EQ(check_cron_spacing(*schedule, now), c.failure) << c.cron;
  }
  auto hourly = parse_schedule("hourly", 5, std::nullopt, std::string("* * * * *"), "UTC");
  ASSERT_TRUE(hourly);
  EXPECT_EQ(check_cron_spacing(*hourly, now), std::nullopt) << "only custom schedules are examined";
}

TEST(Cron, RunsFollowTheZonesWallClockAcrossClockChanges) {
  struct Case {
    const char* label;
    const char* cron;
    const char* zone;
    std::int64_t after;
    std::vector<std::string> runs;  // UTC
  };
  const std::vector<Case> cases = {
      {"weekday mornings skip the weekend", "30 8 * * 1-5", "Europe/Paris", utc_millis(2026, 6, 5, 7, 0),
       {"2026-06-08 06:30", "2026-06-09 06:30"}},
      {"a skipped local time does not run", "30 2 * * *", "America/Toronto", utc_millis(2025, 3, 9, 5, 0),
       {"2025-03-10 06:30"}},
      {"a repeated local time runs at its first showing", "30 1 * * *", "America/Toronto",
       utc_millis(2025, 11, 2, 4, 0), {"2025-11-02 05:30", "2025-11-03 06:30"}},
      {"the repeated hour is not run again", "*/30 * * * *", "America/Toronto", utc_millis(2025, 11, 2, 5, 10),
       {"2025-11-02 05:30", "2025-11-02 07:00", "2025-11-02 07:30"}},
      {"southern zone forward change", "30 2 * * *", "Australia/Sydney", utc_millis(2025, 10, 4, 0, 0),
       {"2025-10-05 15:30", "2025-10-06 15:30"}},
      {"half-hour change of Lord Howe", "15 * * * *", "Australia/Lord_Howe", utc_millis(2025, 10, 4, 14, 20),
       {"2025-10-04 14:45", "2025-10-04 16:15"}},
      {"both day fields restricted match either", "0 12 13 * 5", "UTC", utc_millis(2026, 2, 10, 0, 0),
       {"2026-02-13 12:00", "2026-02-20 12:00", "2026-02-27 12:00", "2026-03-06 12:00", "2026-03-13 12:00"}},
      {"a yearly leap day", "0 0 29 2 *", "UTC", utc_millis(2026, 1, 1, 0, 0), {"2028-02-29 00:00"}},
  };
  for (const Case& c : cases) {
    auto schedule = parse_schedule("custom", std::nullopt, std::nullopt, std::string(c.cron), c.zone);
    ASSERT_TRUE(schedule) << c.label << ": " << schedule.error().what();
    auto runs = test::successive_runs(*schedule, c.after, c.runs.size());
    ASSERT_TRUE(runs) << c.label << ": " << runs.error().what();
    EXPECT_EQ(*runs, c.runs) << c.label;
  }
  auto walked = upcoming_occurrences(*parse_schedule("custom", std::nullopt, std::nullopt, std::string("0 12 * * *"), "UTC"),
                                     utc_millis(2026, 1, 1, 12, 0), 3);
  ASSERT_TRUE(walked);
  EXPECT_EQ(utc_shown(walked->back()), "2026-01-04 12:00");
  TaskSchedule never{.repeat = "custom", .minutes = 0, .days_of_week = {}, .cron = "0 0 31 2 *", .timezone = "UTC"};
  EXPECT_EQ(next_occurrence(never, 0).error().what(), "no next occurrence for 0 0 31 2 *: no match within eight years");
  EXPECT_EQ(upcoming_occurrences(never, 0, 12).error().what(), next_occurrence(never, 0).error().what()) << "no partial list";
}

}  // namespace
}  // namespace tavrin::scheduler
