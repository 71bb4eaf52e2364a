#include "memory/vault/jobs/recap_job.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "core/time.hpp"
#include "memory/infra/state.hpp"
#include "models/providers/registry.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::memory::vault::jobs {
namespace {

// The one-permit run lock, released on every way out of the step.
class RunPermit {
 public:
  static std::optional<RunPermit> try_take(std::shared_ptr<MemoryState> state) {
    bool expected = false;
    if (!state->recap_runs.running.compare_exchange_strong(expected, true)) return std::nullopt;
    return RunPermit(std::move(state));
  }
  RunPermit(RunPermit&& other) noexcept : state_(std::move(other.state_)) {}
  RunPermit& operator=(RunPermit&&) = delete;
  ~RunPermit() {
    if (state_) state_->recap_runs.running.store(false);
  }

 private:
  explicit RunPermit(std::shared_ptr<MemoryState> state) : state_(std::move(state)) {}
  std::shared_ptr<MemoryState> state_;  // null once moved from
};

RecapRun default_run(RecapServices services, std::optional<platform::framework::AppHandle> app) {
  return [services = std::move(services), app = std::move(app)](std::optional<std::string> target, MemoryRuntime memory,
                                                                 std::string date, std::string start,
                                                                 std::string end) -> Task<Status> {
    RecapServices on_road = services;
    on_road.model_road = memory.model_road;
    return run_timeline_recap(std::move(target), memory.vault_handle(app), std::move(date), std::move(start),
                              std::move(end), std::move(on_road));
  };
}

// The step after the lock was taken; an error is the outcome recorded on the status cell.
Task<std::optional<Status>> catch_up_locked(MemoryRuntime memory, const RecapSchedule& schedule) {
  RecapRuns& runs = memory.state->recap_runs;
  const TimelineRecapConfig config = load_timeline_recap_config();
  if (config.mode == TimelineRecapMode::off) {
    job_log_line("memory::recap skipped (mode=off)");
    co_return std::nullopt;
  }
  if (config.mode == TimelineRecapMode::local && !active_chat_model_present()) {
    if (!runs.local_skip_logged.exchange(true)) {
      job_log_line("memory::recap skipped (mode=local, no on-device chat model installed); install one to enable "
                   "daily recaps");
    }
    co_return std::nullopt;
  }
  runs.local_skip_logged.store(false);
  const infra::bridge::TimeSource& time = *schedule.time;
  const RecapDayWindow window = recap_day_window(time, time.now_ms());
  const std::string date = recap_date_text(window.date);
  if (config.last_recap_date && *config.last_recap_date >= window.date) {
    std::lock_guard lock(runs.mutex);
    if (runs.accepted_logged != window.date) {
      runs.accepted_logged = window.date;
      job_log_line("memory::recap skipped (date=" + date + " already accepted)");
    }
    co_return std::nullopt;
  }
  const std::string start = local_rfc3339(time, window.start_ms);
  const std::string end = local_rfc3339(time, window.end_ms);
  Result<std::optional<std::string>> target = recap_run_target(config.mode);
  if (!target) co_return Status(fail(std::move(target.error())));
  job_log_line("memory::recap run starting (date=" + date + ", mode=" +
               std::string(timeline_recap_mode_log_text(config.mode)) + ")");
  RecapRun run = schedule.run ? schedule.run : default_run(schedule.services, schedule.app);
  Task<Status> running = run(std::move(*target), std::move(memory), date, start, end);
  Status ran = co_await std::move(running);
  if (!ran) co_return ran;
  co_return set_last_recap_date(window.date);
}

}  // namespace

Task<Status> recap_catch_up(MemoryRuntime memory, RecapSchedule schedule) {
  std::optional<RunPermit> permit = RunPermit::try_take(memory.state);
  if (!permit) co_return fail(std::string(kRecapAlreadyRunning));
  Task<std::optional<Status>> stepping = catch_up_locked(std::move(memory), schedule);
  std::optional<Status> outcome = co_await std::move(stepping);
  if (!outcome) co_return Status{};  // skipped: the status cell stays as it was
  if (*outcome) {
    status::record_status_ok(kRecapCell);
  } else {
    status::record_status_error(kRecapCell, outcome->error());
  }
  co_return std::move(*outcome);
}

std::chrono::milliseconds recap_job_wait(std::chrono::milliseconds until_next_day, std::uint32_t failures,
                                         const MemoryJobTimings& timings) {
  std::chrono::milliseconds wait = std::min(until_next_day, timings.recap_check);
  if (failures == 0) return wait;
  const std::int64_t factor = std::int64_t{1} << std::min<std::uint32_t>(failures, 6);
  const std::int64_t cap = timings.recap_backoff_cap.count();
  if (wait.count() > cap / factor) return timings.recap_backoff_cap;
  return std::min(std::chrono::milliseconds(wait.count() * factor), timings.recap_backoff_cap);
}

Task<void> daily_recap_job(MemoryRuntime memory, RecapSchedule schedule) {
  status::record_status_heartbeat(kRecapCell);
  std::uint32_t failures = 0;
  while (true) {
    status::record_status_heartbeat(kRecapCell);
    Status caught_up;
    try {
      caught_up = co_await recap_catch_up(memory, schedule);
    } catch (const std::exception& e) {
      // The job outlives any one day's failure, whatever form it takes.
      caught_up = fail(e.what());
    }
    if (!caught_up) {
      if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
      job_log_line("memory::recap catch-up failed: " + caught_up.error().what());
    } else {
      failures = 0;
    }
    const infra::bridge::TimeSource& time = *schedule.time;
    co_await sleep_for(recap_job_wait(time_until_next_recap_day(time, time.now_ms()), failures, schedule.timings));
  }
}

Task<Status> trigger_timeline_recap(MemoryRuntime memory, RecapSchedule schedule) {
  status::record_status_heartbeat(kRecapCell);
  Task<Status> stepping = recap_catch_up(std::move(memory), std::move(schedule));
  Status caught_up = co_await std::move(stepping);
  if (!caught_up) co_return fail(caught_up.error().what());
  co_return Status{};
}

Task<Result<std::string>> set_timeline_recap_mode(TimelineRecapMode mode, std::optional<std::string> cloud_target,
                                                  RecapModeServices services) {
  std::optional<std::string> target_to_store;
  if (mode == TimelineRecapMode::local) {
    if (!active_chat_model_present()) {
      co_return fail("Install an on-device chat model before enabling local Time machine recaps.");
    }
    if (services.check_spawn_allowed) {
      if (Status allowed = services.check_spawn_allowed(); !allowed) co_return fail(allowed.error().what());
    }
    if (services.ensure_runtime_current) {
      if (Status current = co_await services.ensure_runtime_current(); !current) {
        job_log_line("[sre] local AI runtime upgrade failed: " + current.error().what());
      }
    }
    if (services.start_chat_server) {
      if (Status started = co_await services.start_chat_server(); !started) co_return fail(started.error().what());
    }
  } else if (mode == TimelineRecapMode::cloud) {
    std::optional<std::string> target = cloud_target ? cloud_target : load_timeline_recap_config().cloud_target;
    if (!target) co_return fail("Choose a cloud model in Time Machine setup before enabling cloud recaps.");
    std::vector<models::providers::Provider> providers;
    if (services.load_providers) providers = co_await services.load_providers();
    const bool signed_in = services.signed_in ? co_await services.signed_in() : false;
    if (auto refused = validate_cloud_target(*target, providers, signed_in)) co_return fail(*refused);
    target_to_store = std::move(target);
  }

  const TimelineRecapConfig stored = load_timeline_recap_config();
  const bool changes = mode != TimelineRecapMode::off &&
                       (mode != stored.mode || (mode == TimelineRecapMode::cloud && target_to_store != stored.cloud_target));
  if (changes && services.raise_activity_floor) {
    const auto now = static_cast<std::int64_t>(unix_millis(services.clock->system_now()));
    const std::string text = format_rfc3339_ns(now * 1'000'000, 9);
    const std::string utc = infra::bridge::normalize_rfc3339_opt(text).value_or(text);
    if (Status raised = co_await services.raise_activity_floor(utc); !raised) co_return fail(raised.error().what());
  }
  if (Status saved = update_timeline_recap_mode(mode, std::move(target_to_store)); !saved) {
    co_return fail(database::vault::outer_text(saved.error()));
  }
  co_return std::string(timeline_recap_mode_text(mode));
}

}  // namespace tavrin::memory::vault::jobs
