#include "scheduler/schedule_rules.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <vector>

#include <date/tz.h>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "cua/workflows.hpp"
#include "database/app/models.hpp"
#include "scheduler/cron.hpp"

namespace tavrin::scheduler {

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using SysMillis = std::chrono::sys_time<milliseconds>;

const date::time_zone* find_zone(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The instant that shows `local` in the zone: the first of two showings; a skipped local time moves on
// by 15 minutes, at most 96 times (a day of wall-clock time).
std::optional<std::chrono::sys_seconds> resolve_local_slot(const date::time_zone& zone, date::local_seconds local) {
  for (int attempt = 0; attempt < 96; ++attempt) {
    date::local_info info = zone.get_info(local);
    if (info.result != date::local_info::nonexistent) {
      return std::chrono::sys_seconds{(local - info.first.offset).time_since_epoch()};
    }
    local += minutes(15);
  }
  return std::nullopt;
}

std::int64_t to_millis(std::chrono::sys_seconds instant) {
  return std::chrono::duration_cast<milliseconds>(instant.time_since_epoch()).count();
}

Result<std::int64_t> next_hourly(const date::time_zone& zone, const TaskSchedule& schedule,
                                 SysMillis after) {
  std::optional<std::chrono::sys_seconds> best;
  for (int h = 0; h < 27; ++h) {
    SysMillis candidate = after + hours(h);
    auto local = zone.to_local(candidate);
    auto day = date::floor<date::days>(local);
    auto hour = date::floor<hours>(local - day);
    if (schedule.minutes > 59) return fail(std::string("invalid hourly minute"));
    date::local_seconds slot{(day + hour + minutes(schedule.minutes)).time_since_epoch()};
    auto instant = resolve_local_slot(zone, slot);
    if (instant && *instant > after && (!best || *instant < *best)) best = instant;
  }
  if (!best) return fail(std::string("no next hourly occurrence found"));
  return to_millis(*best);
}

Result<std::int64_t> next_by_day(const date::time_zone& zone, const TaskSchedule& schedule,
                                 SysMillis after) {
  if (schedule.minutes >= 1440) return fail(std::string("invalid time of day"));
  auto first_day = date::floor<date::days>(zone.to_local(after));
  for (int d = 0; d <= 8; ++d) {
    date::local_days day = first_day + date::days(d);
    unsigned weekday = date::weekday(day).c_encoding();  // 0 Sunday
    if (schedule.repeat == "weekdays" && (weekday == 0 || weekday == 6)) continue;
    if (schedule.repeat == "weekly" && std::find(schedule.days_of_week.begin(), schedule.days_of_week.end(),
                                                 static_cast<int>(weekday)) == schedule.days_of_week.end()) {
      continue;
    }
    date::local_seconds slot{(day + minutes(schedule.minutes)).time_since_epoch()};
    auto instant = resolve_local_slot(zone, slot);
    if (instant && *instant > after) return to_millis(*instant);
  }
  return fail(std::string("no occurrence within the next 8 days"));
}

}  // namespace

Result<std::int64_t> next_occurrence(const TaskSchedule& schedule, std::int64_t after_ms) {
  const date::time_zone* zone = find_zone(schedule.timezone);
  if (zone == nullptr) return fail("unknown time zone " + schedule.timezone);
  SysMillis after{milliseconds(after_ms)};
  if (schedule.repeat == "custom") {
    if (schedule.cron.empty()) return fail(std::string("custom schedule needs a cron expression"));
    auto cron = parse_cron(schedule.cron);
    if (!cron) return fail("invalid cron expression " + schedule.cron + ": " + cron.error().what());
    auto next = cron_next_after(*cron, *zone, after);
    if (!next) return fail("no next occurrence for " + schedule.cron + ": " + next.error().what());
    return to_millis(*next);
  }
  if (schedule.repeat == "hourly") return next_hourly(*zone, schedule, after);
  if (schedule.repeat == "daily" || schedule.repeat == "weekdays" || schedule.repeat == "weekly") {
    return next_by_day(*zone, schedule, after);
  }
  return fail("unknown repeat kind: " + schedule.repeat);
}

Result<std::vector<std::int64_t>> upcoming_occurrences(const TaskSchedule& schedule,
                                                       std::int64_t start_ms, std::size_t count) {
  std::vector<std::int64_t> runs;
  std::int64_t from = start_ms;
  while (runs.size() < count) {
    auto next = next_occurrence(schedule, from);
    if (!next) return fail(next.error());
    runs.push_back(*next);
    from = *next;
  }
  return runs;
}

std::optional<std::string> check_cron_spacing(const TaskSchedule& schedule, std::int64_t now_ms) {
  if (schedule.repeat != "custom") return std::nullopt;
  auto walked = upcoming_occurrences(schedule, now_ms, 12);
  if (!walked) return walked.error().what();
  const std::vector<std::int64_t>& runs = *walked;
  for (std::size_t i = 1; i < runs.size(); ++i) {
    std::int64_t gap = (runs[i] - runs[i - 1]) / 60000;
    if (runs[i] - runs[i - 1] < 15 * 60000) {
      return "cron occurrences must be at least 15 minutes apart (found a " + std::to_string(gap) + "-minute gap)";
    }
  }
  return std::nullopt;
}

namespace {

// C0 but line feed, carriage return and tab; DEL; C1 (U+0080 to U+009F, two bytes in UTF-8). Text that
// is not UTF-8 is refused as well, so that no stray byte stands in for a C1 code.
bool has_control_character(std::string_view text) {
  if (!is_valid_utf8(text)) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<TaskSchedule>> validate_scheduled_task(const ScheduledTaskInput& input,
                                                            std::optional<std::int64_t> now_ms) {
  if (!input.workflow_name && trim_unicode_space(input.prompt).empty()) {
    return fail(std::string("prompt must not be empty"));
  }
  // A prompt or title reaches the model, notifications and lists: terminal and control codes are refused
  // rather than stored, line breaks and tabs kept.
  if (has_control_character(input.prompt)) {
    return fail(std::string("prompt must not contain control characters (only line breaks and tabs)"));
  }
  if (input.title && has_control_character(*input.title)) {
    return fail(std::string("title must not contain control characters (only line breaks and tabs)"));
  }
  if (input.delivery != "new_chat" && input.delivery != "telegram") {
    return fail("unknown delivery target: " + input.delivery);
  }
  if (input.execution_policy != "ask" && input.execution_policy != "away" && input.execution_policy != "immediate") {
    return fail(std::string("Unknown execution policy"));
  }
  if (input.workflow_name) {
    auto workflow = cua::load_replay_workflow(*input.workflow_name);
    if (!workflow) return fail(workflow.error().what());
  }
  if (input.repeat == "manual") {
    if (!is_known_time_zone(input.timezone)) return fail(std::string("Invalid timezone"));
    return std::optional<TaskSchedule>{};
  }
  auto schedule = parse_schedule(input.repeat, input.at_minutes, input.days_of_week, input.cron, input.timezone);
  if (!schedule) return fail(schedule.error());
  const std::int64_t now = now_ms.value_or(static_cast<std::int64_t>(unix_millis(real_clock().system_now())));
  if (auto spacing = check_cron_spacing(*schedule, now)) return fail(*spacing);
  return std::optional<TaskSchedule>(std::move(*schedule));
}

ScheduleColumns normalize_schedule_fields(const ScheduledTaskInput& input) {
  ScheduleColumns columns;
  if (input.repeat != "custom" && input.repeat != "manual") columns.at_minutes = input.at_minutes;
  if (input.repeat == "weekly") columns.days_of_week = input.days_of_week;
  if (input.repeat == "custom") columns.cron = input.cron;
  return columns;
}

Result<TaskSchedule> task_schedule(const database::app::ScheduledTask& task) {
  return parse_schedule(task.repeat, task.at_minutes, task.days_of_week, task.cron, task.timezone);
}

std::string machine_time_zone(std::optional<std::string_view> tz_variable) {
  // TZ sets the session's local time ahead of /etc/localtime: a zone name, with or without the leading
  // ':' of its file form, or the path of a zone file under a zoneinfo folder.
  if (tz_variable) {
    std::string_view name = *tz_variable;
    if (name.starts_with(':')) name.remove_prefix(1);
    constexpr std::string_view kZoneFolder = "zoneinfo/";
    if (const std::size_t at = name.rfind(kZoneFolder); name.starts_with('/') && at != std::string_view::npos) {
      name.remove_prefix(at + kZoneFolder.size());
    }
    const bool plain = !name.empty() && !name.starts_with('/') && name.find("..") == std::string_view::npos;
    if (plain && is_known_time_zone(name)) return std::string(name);
  }
  try {
    const date::time_zone* zone = date::current_zone();
    if (zone != nullptr && is_known_time_zone(zone->name())) return std::string(zone->name());
  } catch (const std::exception&) {
  }
  return "UTC";
}

std::string machine_time_zone() {
  const char* tz = std::getenv("TZ");
  return machine_time_zone(tz == nullptr ? std::nullopt : std::optional<std::string_view>(tz));
}

}  // namespace tavrin::scheduler
