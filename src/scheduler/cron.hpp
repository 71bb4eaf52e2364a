// Five-field cron expressions (minute, hour, day of month, month, day of week) as custom automation
// schedules use them, and their next match on a time zone's wall clock.
//
//   auto cron = parse_cron("*/15 9-17 * * MON-FRI");      // the parser's own message on failure
//   auto next = cron_next_after(*cron, *zone, after);      // strictly later than `after`
//
// Fields take '*', '?', numbers, ranges (a-b), steps (x/n, a-b/n, */n) and comma lists; months and days
// of week also take their English three-letter names, and day of week 7 is Sunday like 0. When both day
// fields are restricted a day matches either of them, as classic cron does.
#pragma once

#include <bitset>
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace date {
class time_zone;
}

namespace tavrin::scheduler {

struct CronExpression {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // 1-31
  std::bitset<13> months;         // 1-12
  std::bitset<7> days_of_week;    // 0 Sunday
  bool day_of_month_any = true;
  bool day_of_week_any = true;
};

// Exactly five fields; six (a seconds field) and any other count are refused with their fixed texts.
[[nodiscard]] Result<CronExpression> parse_cron(std::string_view text);

// The first wall-clock minute that matches, seen in `zone`, whose instant is strictly later than
// `after`. A local time that a clock change skips does not run; one shown twice runs only at its first
// showing. Searches eight years of days before giving up.
[[nodiscard]] Result<std::chrono::sys_seconds> cron_next_after(
    const CronExpression& cron, const date::time_zone& zone, std::chrono::sys_time<std::chrono::milliseconds> after);

}  // namespace tavrin::scheduler
