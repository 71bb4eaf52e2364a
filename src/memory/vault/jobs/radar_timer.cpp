#include "memory/vault/jobs/radar_timer.hpp"

#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/time.hpp"
#include "database/row_reader.hpp"
#include "memory/infra/job_loop.hpp"

namespace tavrin::memory::vault::jobs {
namespace {

RadarTimerServices with_stand_ins(RadarTimerServices services, database::vault::Db db) {
  if (!services.google_connected) services.google_connected = []() -> Task<bool> { co_return false; };
  if (!services.refresh_external_tasks) {
    services.refresh_external_tasks = [](std::string) -> Task<void> { co_return; };
  }
  if (!services.run_radar_check) {
    services.run_radar_check = [](RadarSyncTrigger) -> Task<Status> { co_return Status{}; };
  }
  if (!services.last_ok_sync_at) {
    services.last_ok_sync_at = [db]() -> Task<Result<std::optional<std::int64_t>>> {
      co_return co_await last_ok_radar_sync_at(db);
    };
  }
  return services;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) return std::numeric_limits<std::int64_t>::max();
  if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
  return a - b;
}

}  // namespace

std::string_view radar_sync_trigger_text(RadarSyncTrigger trigger) {
  switch (trigger) {
    case RadarSyncTrigger::manual: return "manual";
    case RadarSyncTrigger::launch: return "launch";
    case RadarSyncTrigger::timer: break;
  }
  return "timer";
}

Task<Result<std::optional<std::int64_t>>> last_ok_radar_sync_at(database::vault::Db db) {
  auto read = [](database::Connection& c) -> Result<std::optional<std::int64_t>> {
    TAVRIN_ASSIGN_OR_RETURN(auto stmt, c.prepare("SELECT MAX(finished_at) FROM radar_sync_runs WHERE ok = 1"));
    using Latest = std::optional<std::int64_t>;
    TAVRIN_ASSIGN_OR_RETURN(auto latest, database::first_row<Latest>(stmt, [](database::RowReader& row) {
                              return row.optional_int64(0);
                            }));
    return latest.value_or(std::nullopt);
  };
  co_return co_await db.call(std::move(read));
}

Task<void> radar_launch_check(const RadarTimerServices& services) {
  if (!co_await services.google_connected()) co_return;
  Result<std::optional<std::int64_t>> last = co_await services.last_ok_sync_at();
  bool due = true;
  if (!last) {
    job_log_line("memory::vault::jobs::radar_timer last_ok_sync_at: " + last.error().what());
  } else if (*last) {
    const auto now = static_cast<std::int64_t>(unix_millis(services.clock->system_now()));
    due = saturating_sub(now, **last) >= kRadarLaunchMinAgeMs;
  }
  if (!due) co_return;
  if (Status checked = co_await services.run_radar_check(RadarSyncTrigger::launch); !checked) {
    job_log_line("Radar launch sync failed: " + database::vault::outer_text(checked.error()));
  }
}

Task<void> radar_timer_check(const RadarTimerServices& services) {
  if (!co_await services.google_connected()) co_return;
  if (Status checked = co_await services.run_radar_check(RadarSyncTrigger::timer); !checked) {
    job_log_line("Radar timer sync failed: " + database::vault::outer_text(checked.error()));
  }
}

Task<void> run_radar_pass(const RadarTimerServices& services, bool launch) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both halves run side by side on the timer's task, so a slow task source never holds up the mail and
  // calendar sync; the pass ends when both have, and neither can fail it.
  Task<void> refreshing = services.refresh_external_tasks(launch ? "launch" : "timer");
  Task<void> checking = launch ? radar_launch_check(services) : radar_timer_check(services);
  co_await on_own_strand_when_bare(std::move(refreshing) && std::move(checking));
}

Task<void> run_radar_timer(database::vault::Db db, RadarTimerServices given, MemoryJobTimings timings) {
  const RadarTimerServices services = with_stand_ins(std::move(given), std::move(db));
  co_await sleep_for(timings.radar_start_delay);
  co_await run_radar_pass(services, true);
  PeriodicTimer timer(timings.radar_period, services.clock);
  co_await timer.tick();
  while (true) {
    co_await timer.tick();
    co_await run_radar_pass(services, false);
  }
}

}  // namespace tavrin::memory::vault::jobs
