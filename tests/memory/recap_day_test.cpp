// Recap days and their windows in real time zones across daylight-saving changes: the zone's own rules
// (the system's tz database) stand behind the injected clock.
#include <date/tz.h>

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "memory/vault/jobs/recap.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::memory::vault::jobs {
namespace {

using namespace std::chrono;
using infra::bridge::TimeSource;

std::int64_t ms(std::string_view text) { return parse_rfc3339_ms(text).value(); }

TimeSource zone(const char* name, std::string_view now = "2025-01-01T00:00:00Z") {
  const date::time_zone* tz = date::locate_zone(name);
  return TimeSource{
      .clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(ms(now))),
      .offset_at =
          [tz](std::int64_t second) {
            return static_cast<std::int32_t>(tz->get_info(sys_seconds(seconds(second))).offset.count());
          },
  };
}

TEST(RecapDay, StartsAtThreeOrTheFirstHourAfterThatExists) {
  struct Case {
    const char* zone;
    year_month_day date;
    const char* start;
  } cases[] = {
      // Clocks go from 02:00 to 03:00: 03:00 exists.
      {"America/New_York", 2025y / March / 9d, "2025-03-09T07:00:00Z"},
      {"America/New_York", 2025y / November / 2d, "2025-11-02T08:00:00Z"},
      {"Europe/London", 2025y / March / 30d, "2025-03-30T02:00:00Z"},
      // Clocks go from 02:45 to 03:45: 03:00 is skipped, the day starts at 04:00 (+13:45).
      {"Pacific/Chatham", 2025y / September / 28d, "2025-09-27T14:15:00Z"},
      // Clocks go back from 03:45 to 02:45: the first 03:00 (+13:45).
      {"Pacific/Chatham", 2025y / April / 6d, "2025-04-05T13:15:00Z"},
      {"Pacific/Chatham", 2025y / April / 7d, "2025-04-06T14:15:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(recap_day_start(zone(c.zone), c.date), 0), c.start) << c.zone << " " << recap_date_text(c.date);
  }
  // A day the zone skipped altogether still has a start, after the day before and before the day after.
  const TimeSource apia = zone("Pacific/Apia");
  const std::int64_t skipped = recap_day_start(apia, 2011y / December / 30d);
  EXPECT_LT(recap_day_start(apia, 2011y / December / 29d), skipped);
  EXPECT_LE(skipped, recap_day_start(apia, 2011y / December / 31d));
}

TEST(RecapDay, TheWindowIsTheLastCompletedDayInLocalTime) {
  struct Case {
    const char* zone;
    const char* now;
    const char* date;
    const char* start;
    const char* end;
    std::int64_t until_next_minutes;
  } cases[] = {
      // 10:00 on 10 March, the morning after the change.
      {"America/New_York", "2025-03-10T14:00:00Z", "2025-03-09", "2025-03-09T03:00:00-04:00", "2025-03-10T03:00:00-04:00",
       17 * 60},
      // 02:00 on 10 March: the current recap day began on the 9th, across the change.
      {"America/New_York", "2025-03-10T06:00:00Z", "2025-03-08", "2025-03-08T03:00:00-05:00", "2025-03-09T03:00:00-04:00",
       60},
      // 01:30 on the day of the change: the clock skips 02:00 to 03:00, so the day starts 30 minutes later.
      {"America/New_York", "2025-03-09T06:30:00Z", "2025-03-07", "2025-03-07T03:00:00-05:00", "2025-03-08T03:00:00-05:00",
       30},
      // Exactly 03:00: today's recap day has begun, so yesterday is complete.
      {"Europe/London", "2025-10-26T03:00:00Z", "2025-10-25", "2025-10-25T03:00:00+01:00", "2025-10-26T03:00:00+00:00",
       24 * 60},
      {"Pacific/Chatham", "2025-09-28T00:00:00Z", "2025-09-27", "2025-09-27T03:00:00+12:45", "2025-09-28T04:00:00+13:45",
       13 * 60 + 15},
  };
  for (const auto& c : cases) {
    const TimeSource time = zone(c.zone, c.now);
    const RecapDayWindow window = recap_day_window(time, time.now_ms());
    EXPECT_EQ(recap_date_text(window.date), c.date) << c.zone << " " << c.now;
    EXPECT_EQ(local_rfc3339(time, window.start_ms), c.start) << c.zone << " " << c.now;
    EXPECT_EQ(local_rfc3339(time, window.end_ms), c.end) << c.zone << " " << c.now;
    EXPECT_EQ(duration_cast<minutes>(time_until_next_recap_day(time, time.now_ms())).count(), c.until_next_minutes)
        << c.zone << " " << c.now;
  }
}

}  // namespace
}  // namespace tavrin::memory::vault::jobs
