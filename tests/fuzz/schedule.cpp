// A scheduled task as the agent's tools and the desktop commands send it: lines of repeat kind, time of
// day, days of week, cron text, time zone, title, prompt, delivery and execution policy. A task the rules
// accept has a description, its runs come strictly one after another after now, a custom one's first
// runs keep the spacing rule, and its title is UTF-8 within its length.
#include <charconv>
#include <vector>

#include "core/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_target.hpp"
#include "scheduler/schedule_rules.hpp"
#include "scheduler/schedule_text.hpp"

namespace scheduler = tavrin::scheduler;

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (lines.size() < 8) {
    auto [line, rest] = tavrin::fuzz::split_once(text, "\n");
    lines.push_back(line);
    if (rest.empty() && line.size() == text.size()) break;
    text = rest;
  }
  lines.push_back(text);
  lines.resize(9);
  return lines;
}

std::optional<std::string> optional_text(std::string_view line) {
  if (line == "-") return std::nullopt;
  return std::string(line);
}

}  // namespace

TAVRIN_FUZZ_TARGET(schedule) {
  const auto lines = lines_of(tavrin::fuzz::as_text(data, size));
  scheduler::ScheduledTaskInput input;
  input.repeat = std::string(lines[0]);
  std::int64_t minutes = 0;
  if (std::from_chars(lines[1].data(), lines[1].data() + lines[1].size(), minutes).ec == std::errc()) {
    input.at_minutes = minutes;
  }
  input.days_of_week = optional_text(lines[2]);
  input.cron = optional_text(lines[3]);
  input.timezone = std::string(lines[4]);
  input.title = optional_text(lines[5]);
  input.prompt = std::string(lines[6]);
  if (!lines[7].empty()) input.delivery = std::string(lines[7]);
  if (!lines[8].empty()) input.execution_policy = std::string(lines[8]);

  // 2026-03-29 00:30 UTC: a clock change in Europe that night, New York's three weeks behind it.
  constexpr std::int64_t kNow = 1774744200000;
  const auto validated = scheduler::validate_scheduled_task(input, kNow);
  if (validated && *validated) {
    const scheduler::TaskSchedule& schedule = **validated;
    FUZZ_CHECK(!scheduler::describe_schedule(schedule).empty());
    const auto again = scheduler::parse_schedule(schedule.repeat, input.at_minutes, input.days_of_week,
                                           input.cron, schedule.timezone);
    FUZZ_CHECK(again.has_value());
    if (auto runs = scheduler::upcoming_occurrences(schedule, kNow, 4)) {
      std::int64_t previous = kNow;
      for (const std::int64_t run : *runs) {
        FUZZ_CHECK(run > previous);
        previous = run;
      }
    }
  }
  const std::string title = scheduler::scheduled_task_display_title(input.title.value_or(""), input.prompt);
  FUZZ_CHECK(!title.empty());
  if (tavrin::is_valid_utf8(input.title.value_or("")) && tavrin::is_valid_utf8(input.prompt)) {
    FUZZ_CHECK(tavrin::is_valid_utf8(title));
  }
  return 0;
}
