// Custom automation schedules: a five-field cron expression as the user or the agent typed it, and its
// next run in one of a few time zones (with and without clock changes) after one of a few instants. The
// next run is strictly later, falls on a whole minute and is a wall-clock minute that the expression
// matches; the run after it is later again.
#include <array>
#include <chrono>

#include <date/tz.h>

#include "fuzz/fuzz_target.hpp"
#include "scheduler/cron.hpp"

namespace scheduler = tavrin::scheduler;

namespace {

bool matches(const scheduler::CronExpression& cron, date::local_seconds local) {
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss clock{local - day};
  if (!cron.minutes[clock.minutes().count()] || !cron.hours[clock.hours().count()]) return false;
  if (!cron.months[static_cast<unsigned>(ymd.month())]) return false;
  const bool dom = cron.days_of_month[static_cast<unsigned>(ymd.day())];
  const bool dow = cron.days_of_week[date::weekday(day).c_encoding()];
  // Classic cron: two restricted day fields match either; otherwise each field must match or be '*'.
  if (!cron.day_of_month_any && !cron.day_of_week_any) return dom || dow;
  return (cron.day_of_month_any || dom) && (cron.day_of_week_any || dow);
}

}  // namespace

TAVRIN_FUZZ_TARGET(cron) {
  if (size == 0) return 0;
  static constexpr std::array<const char*, 6> kZones = {"UTC",            "America/New_York",   "Europe/London",
                                                        "Asia/Tehran",    "Australia/Lord_Howe", "America/Havana"};
  // 2025-03-09 06:59:30 UTC (just before New York's spring change), 2026-11-01 05:30 UTC (inside its
  // repeated hour), 2024-02-29 12:00 UTC.
  static constexpr std::array<std::int64_t, 3> kAfter = {1741503570000, 1793511000000, 1709208000000};
  const date::time_zone* zone = date::locate_zone(kZones[data[0] % kZones.size()]);
  const std::chrono::sys_time<std::chrono::milliseconds> after{
      std::chrono::milliseconds(kAfter[(data[0] / kZones.size()) % kAfter.size()])};

  const auto cron = scheduler::parse_cron(tavrin::fuzz::as_text(data + 1, size - 1));
  if (!cron) {
    FUZZ_CHECK(!cron.error().what().empty());
    return 0;
  }
  const auto next = scheduler::cron_next_after(*cron, *zone, after);
  if (!next) return 0;
  FUZZ_CHECK(*next > after);
  FUZZ_CHECK(next->time_since_epoch().count() % 60 == 0);
  FUZZ_CHECK(matches(*cron, zone->to_local(*next)));
  const auto later = scheduler::cron_next_after(*cron, *zone, *next);
  if (later) FUZZ_CHECK(*later > *next && matches(*cron, zone->to_local(*later)));
  return 0;
}
