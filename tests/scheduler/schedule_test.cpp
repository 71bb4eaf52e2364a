// Built-in schedules: what parse_schedule accepts and the one message it refuses with, and the next run
// of an hourly or daily kind on the zone's wall clock through its clock changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scheduler/schedule_rules.hpp"
#include "scheduler/schedule_text.hpp"
#include "support/utc_clock.hpp"
#include "successive_runs.hpp"

namespace tavrin::scheduler {
namespace {

using test::utc_millis;
using test::utc_shown;

struct Fields {
  std::string repeat;
  std::optional<std::int64_t> at_minutes;
  std::optional<std::string> days;
  std::optional<std::string> cron = std::nullopt;
  std::string zone = "America/Toronto";
};

// "ok <days>" or the refusal.
std::string parsed(const Fields& f) {
  auto schedule = parse_schedule(f.repeat, f.at_minutes, f.days, f.cron, f.zone);
  if (!schedule) return schedule.error().what();
  std::string out = "ok";
  for (int day : schedule->days_of_week) out += " " + std::to_string(day);
  return out;
}

TEST(ScheduleRules, EachRefusalIsTheFirstFailingCheckInItsOrder) {
  const struct {
    Fields fields;
    const char* result;
  } cases[] = {
      {{"manual", 540, std::nullopt}, "unknown repeat kind: manual"},
      {{"Daily", 540, std::nullopt}, "unknown repeat kind: Daily"},
      {{"daily ", 540, std::nullopt}, "unknown repeat kind: daily "},
      // The zone before the days and the kind's own rules.
      {{"weekly", 540, std::nullopt, std::nullopt, "Mars/Olympus"}, "invalid timezone Mars/Olympus: failed to parse timezone"},
      {{"daily", 540, std::nullopt, std::nullopt, "america/toronto"},
       "invalid timezone america/toronto: failed to parse timezone"},
      {{"daily", 540, std::nullopt, std::nullopt, " America/Toronto"},
       "invalid timezone  America/Toronto: failed to parse timezone"},
      // The range of the minutes before the days and before any kind's rule.
      {{"hourly", -1, std::string("x")}, "at_minutes out of range: -1"},
      {{"custom", 4294967296, std::nullopt, std::string("0 * * * *")}, "at_minutes out of range: 4294967296"},
      {{"hourly", 0, std::nullopt}, "ok"},
      {{"hourly", 59, std::nullopt}, "ok"},
      {{"hourly", 60, std::nullopt}, "hourly minute must be 0-59, got 60"},
      {{"hourly", std::nullopt, std::nullopt}, "hourly schedule needs a minute"},
      {{"daily", 1439, std::nullopt}, "ok"},
      {{"daily", 1440, std::nullopt}, "time of day must be 0-1439 minutes, got 1440"},
      {{"weekdays", std::nullopt, std::nullopt}, "schedule needs a time of day"},
      {{"weekly", 540, std::string(" 1 , 3,5 ")}, "ok 1 3 5"},
      {{"weekly", 540, std::string("+2")}, "ok 2"},
      {{"weekly", 540, std::string("1,1")}, "ok 1 1"},
      {{"weekly", 540, std::string("1,3,")}, "invalid day of week: "},
      {{"weekly", 540, std::string("1, x")}, "invalid day of week:  x"},
      {{"weekly", 540, std::string("-1")}, "invalid day of week: -1"},
      {{"weekly", 540, std::string("++2")}, "invalid day of week: ++2"},
      {{"weekly", 540, std::string("4294967296")}, "invalid day of week: 4294967296"},
      {{"weekly", 540, std::string("4294967295")}, "day of week must be 0-6, got 4294967295"},
      {{"weekly", 540, std::string("7")}, "day of week must be 0-6, got 7"},
      {{"weekly", 540, std::string("  ")}, "weekly schedule needs at least one day"},
      {{"weekly", 540, std::nullopt}, "weekly schedule needs at least one day"},
      // A weekly time is checked before its days.
      {{"weekly", 1440, std::string("9")}, "time of day must be 0-1439 minutes, got 1440"},
      // Days are read for every kind but range-checked only for weekly.
      {{"daily", 540, std::string("9")}, "ok"},
      {{"daily", 540, std::string("x")}, "invalid day of week: x"},
      {{"custom", std::nullopt, std::nullopt}, "custom schedule needs a cron expression"},
      {{"custom", std::nullopt, std::nullopt, std::string("")},
       "invalid cron expression : Invalid pattern: Pattern cannot be empty."},
      {{"custom", 99999, std::nullopt, std::string("0 9 * * *")}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.fields), c.result) << c.fields.repeat << " " << c.fields.at_minutes.value_or(-9) << " ["
                                          << c.fields.days.value_or("none") << "] " << c.fields.zone;
  }
}

TEST(NextOccurrence, BuiltInKindsFollowTheZonesWallClock) {
  struct Case {
    const char* label;
    const char* repeat;
    std::int64_t at_minutes;
    const char* days;
    const char* zone;
    std::int64_t after;
    std::vector<std::string> runs;  // UTC, each asked from the one before
  };
  const std::vector<Case> cases = {
      {"a skipped local time moves on by quarter hours", "daily", 150, "", "America/Toronto",
       utc_millis(2025, 3, 9, 5, 0), {"2025-03-09 07:00", "2025-03-10 06:30"}},
      {"a repeated local time runs at its first showing", "daily", 90, "", "America/Toronto",
       utc_millis(2025, 11, 2, 4, 0), {"2025-11-02 05:30", "2025-11-03 06:30"}},
      {"the second showing is never used", "daily", 90, "", "America/Toronto", utc_millis(2025, 11, 2, 5, 45),
       {"2025-11-03 06:30"}},
      {"hourly skips the repeated hour", "hourly", 30, "", "America/Toronto", utc_millis(2025, 11, 2, 5, 0),
       {"2025-11-02 05:30", "2025-11-02 07:30", "2025-11-02 08:30"}},
      {"hourly through a forward change", "hourly", 30, "", "America/Toronto", utc_millis(2025, 3, 9, 6, 0),
       {"2025-03-09 06:30", "2025-03-09 07:30"}},
      // After the 01:15 run (+10:30): 02:15 does not exist and 02:30 (+11:00) does, then 03:15.
      {"a half-hour change", "hourly", 15, "", "Australia/Lord_Howe", utc_millis(2025, 10, 4, 14, 45),
       {"2025-10-04 15:30", "2025-10-04 16:15"}},
      {"an instant at the slot is not the next run", "hourly", 0, "", "UTC", utc_millis(2026, 6, 1, 10, 0),
       {"2026-06-01 11:00"}},
      {"a minute already past this hour", "hourly", 15, "", "UTC", utc_millis(2026, 6, 1, 10, 20),
       {"2026-06-01 11:15"}},
      {"a minute still ahead this hour", "hourly", 25, "", "UTC", utc_millis(2026, 6, 1, 10, 20),
       {"2026-06-01 10:25"}},
      // 2026-06-01 is a Monday.
      {"weekly at its own slot waits a week", "weekly", 540, "1", "UTC", utc_millis(2026, 6, 1, 9, 0),
       {"2026-06-08 09:00"}},
      {"weekdays skip the weekend", "weekdays", 540, "", "UTC", utc_millis(2026, 6, 5, 10, 0),
       {"2026-06-08 09:00", "2026-06-09 09:00"}},
      {"weekly walks its days in calendar order", "weekly", 0, "5,1", "Europe/Paris", utc_millis(2026, 6, 1, 12, 0),
       {"2026-06-04 22:00", "2026-06-07 22:00"}},
  };
  for (const Case& c : cases) {
    auto schedule = parse_schedule(c.repeat, c.at_minutes, std::string(c.days), std::nullopt, c.zone);
    ASSERT_TRUE(schedule) << c.label << ": " << schedule.error().what();
    auto runs = test::successive_runs(*schedule, c.after, c.runs.size());
    ASSERT_TRUE(runs) << c.label << ": " << runs.error().what();
    EXPECT_EQ(*runs, c.runs) << c.label;
  }

  // Not reachable through parse_schedule, but answered all the same.
  TaskSchedule no_days{.repeat = "weekly", .minutes = 540, .days_of_week = {}, .cron = "", .timezone = "UTC"};
  EXPECT_EQ(next_occurrence(no_days, 0).error().what(), "no occurrence within the next 8 days");
  TaskSchedule late_minute{.repeat = "hourly", .minutes = 60, .days_of_week = {}, .cron = "", .timezone = "UTC"};
  EXPECT_EQ(next_occurrence(late_minute, 0).error().what(), "invalid hourly minute");
  TaskSchedule late_time{.repeat = "daily", .minutes = 1440, .days_of_week = {}, .cron = "", .timezone = "UTC"};
  EXPECT_EQ(next_occurrence(late_time, 0).error().what(), "invalid time of day");
}

// A task the agent makes without a zone takes the machine's: the session's TZ when it names a known zone,
// as the local clock does, else the system's.
TEST(MachineTimeZone, TheTzVariableNamesTheZoneWhenItIsAKnownOne) {
  const std::string system = machine_time_zone(std::nullopt);
  struct Case {
    std::string tz;
    std::string zone;
  };
  const std::vector<Case> cases = {
      {"America/St_Johns", "America/St_Johns"},
      {":Asia/Kathmandu", "Asia/Kathmandu"},
      {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"Mars/Olympus", system},
      {"", system},
      {"/tmp/zoneinfo/../../etc/passwd", system},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    EXPECT_EQ(machine_time_zone(c.tz), c.zone);
  }
}

}  // namespace
}  // namespace tavrin::scheduler
