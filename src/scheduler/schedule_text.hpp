// A scheduled task's schedule read from its stored fields and put into words, and the title a task
// shows, as the scheduled-task tools report them to the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::scheduler {

struct TaskSchedule {
  std::string repeat;              // hourly, daily, weekdays, weekly or custom
  std::int64_t minutes = 0;        // minute of the hour (hourly) or minutes after midnight
  std::vector<int> days_of_week;   // weekly: 0 Sunday to 6 Saturday
  std::string cron;                // custom
  std::string timezone;
};

// Whether the IANA time-zone database on this machine knows `name` ("UTC" always).
bool is_known_time_zone(std::string_view name);

// The schedule of a recurring kind, checked in this order: the kind ("unknown repeat kind: <repeat>", manual
// included), the zone ("invalid timezone <tz>: failed to parse timezone"), the minutes' range, the days as
// unsigned numbers ("invalid day of week: <piece>"), then the kind's own needs: a minute of 0-59 for
// hourly, a time of day of 0-1439 otherwise, at least one day of 0-6 for weekly, a cron text for custom.
Result<TaskSchedule> parse_schedule(std::string_view repeat, std::optional<std::int64_t> at_minutes,
                                    const std::optional<std::string>& days_of_week,
                                    const std::optional<std::string>& cron,
                                    std::string_view timezone);

// "Hourly at :05", "Daily at 9:00 AM", "Weekdays at 12:30 PM", "Weekly on Mon, Fri at 8:00 AM", or the
// cron text.
std::string describe_schedule(const TaskSchedule& schedule);

// The trimmed title, else the trimmed first line of the prompt cut to 60 characters (with "…" when
// longer), else "Scheduled task".
std::string scheduled_task_display_title(std::string_view title, std::string_view prompt);

}  // namespace tavrin::scheduler
