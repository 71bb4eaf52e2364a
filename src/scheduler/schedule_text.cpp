#include "scheduler/schedule_text.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <fstream>

#include <date/tz.h>

#include "core/text.hpp"
#include "database/app/automation_activity.hpp"
#include "scheduler/cron.hpp"

namespace tavrin::scheduler {

// A zone name is looked up only as a relative path of plain name characters.
bool is_known_time_zone(std::string_view name) {
  if (name == "UTC") return true;
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
  bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '+' || c == '/';
  });
  if (!plain) return false;
  // The folder also holds data files with plain names ("leapseconds"): only a zone file starts "TZif".
  std::ifstream file(std::filesystem::path("/usr/share/zoneinfo") / std::string(name), std::ios::binary);
  char magic[4] = {};
  if (!file.read(magic, sizeof magic) || std::string_view(magic, sizeof magic) != "TZif") return false;
  // Copies kept beside the zones ("posixrules", "right/UTC") are zone files without being zones: a name
  // the run times cannot look up would save a schedule that never runs.
  try {
    return date::locate_zone(name) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// The comma-separated pieces as unsigned 32-bit numbers (one leading plus allowed); blank text is no day.
Result<std::vector<std::int64_t>> parse_days_of_week(const std::optional<std::string>& text) {
  std::vector<std::int64_t> days;
  if (!text || trim_unicode_space(*text).empty()) return days;
  std::string_view rest(*text);
  for (;;) {
    auto comma = rest.find(',');
    std::string_view raw = rest.substr(0, comma);
    std::string_view piece = trim_unicode_space(raw);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::int64_t day = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      if (c < '0' || c > '9' || day > 4294967295LL / 10 + 1) {
        ok = false;
        break;
      }
      day = day * 10 + (c - '0');
    }
    if (!ok || day > 4294967295LL) return fail("invalid day of week: " + std::string(raw));
    days.push_back(day);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return days;
}

std::string twelve_hour(std::int64_t minutes) {
  std::int64_t hour = minutes / 60;
  std::int64_t minute = minutes % 60;
  std::int64_t shown = hour % 12 == 0 ? 12 : hour % 12;
  std::string out = std::to_string(shown) + ":" + (minute < 10 ? "0" : "") + std::to_string(minute);
  out += hour < 12 ? " AM" : " PM";
  return out;
}

}  // namespace

Result<TaskSchedule> parse_schedule(std::string_view repeat, std::optional<std::int64_t> at_minutes,
                                    const std::optional<std::string>& days_of_week,
                                    const std::optional<std::string>& cron,
                                    std::string_view timezone) {
  if (repeat != "hourly" && repeat != "daily" && repeat != "weekdays" && repeat != "weekly" && repeat != "custom") {
    return fail("unknown repeat kind: " + std::string(repeat));
  }
  if (!is_known_time_zone(timezone)) {
    return fail("invalid timezone " + std::string(timezone) + ": failed to parse timezone");
  }
  if (at_minutes && (*at_minutes < 0 || *at_minutes > 4294967295LL)) {
    return fail("at_minutes out of range: " + std::to_string(*at_minutes));
  }
  auto days = parse_days_of_week(days_of_week);
  if (!days) return fail(days.error());
  TaskSchedule schedule;
  schedule.repeat = std::string(repeat);
  schedule.timezone = std::string(timezone);
  schedule.minutes = at_minutes.value_or(0);
  if (repeat == "hourly") {
    if (!at_minutes) return fail(std::string("hourly schedule needs a minute"));
    if (*at_minutes >= 60) return fail("hourly minute must be 0-59, got " + std::to_string(*at_minutes));
    return schedule;
  }
  if (repeat == "custom") {
    if (!cron) return fail(std::string("custom schedule needs a cron expression"));
    // Only checked here; every run time parses the text again.
    if (auto parsed = parse_cron(*cron); !parsed) {
      return fail("invalid cron expression " + *cron + ": " + parsed.error().what());
    }
    schedule.cron = *cron;
    return schedule;
  }
  if (!at_minutes) return fail(std::string("schedule needs a time of day"));
  if (*at_minutes > 1439) {
    return fail("time of day must be 0-1439 minutes, got " + std::to_string(*at_minutes));
  }
  if (repeat == "weekly") {
    if (days->empty()) return fail(std::string("weekly schedule needs at least one day"));
    for (std::int64_t day : *days) {
      if (day > 6) return fail("day of week must be 0-6, got " + std::to_string(day));
      schedule.days_of_week.push_back(static_cast<int>(day));
    }
  }
  return schedule;
}

std::string describe_schedule(const TaskSchedule& schedule) {
  if (schedule.repeat == "hourly") {
    std::int64_t minute = schedule.minutes;
    return std::string("Hourly at :") + (minute < 10 ? "0" : "") + std::to_string(minute);
  }
  if (schedule.repeat == "daily") return "Daily at " + twelve_hour(schedule.minutes);
  if (schedule.repeat == "weekdays") return "Weekdays at " + twelve_hour(schedule.minutes);
  if (schedule.repeat == "weekly") {
    static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::vector<int> days;
    for (int day : schedule.days_of_week) {
      if (day >= 0 && day <= 6) days.push_back(day);
    }
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    std::string joined;
    for (int day : days) {
      if (!joined.empty()) joined += ", ";
      joined += kDays[static_cast<std::size_t>(day)];
    }
    return "Weekly on " + joined + " at " + twelve_hour(schedule.minutes);
  }
  return schedule.cron;
}

std::string scheduled_task_display_title(std::string_view title, std::string_view prompt) {
  return database::app::task_display_title(title, prompt);
}

}  // namespace tavrin::scheduler
