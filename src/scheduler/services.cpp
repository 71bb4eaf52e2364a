#include "scheduler/services.hpp"

#include <algorithm>
#include <variant>

#include "accounts/ui_locale.hpp"
#include "analytics/analytics.hpp"
#include "cua/library/replay_start.hpp"
#include "cua/runs/replay_run.hpp"
#include "cua/workflows.hpp"
#include "cua/startup.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/completion.hpp"
#include "platform/framework/app.hpp"
#include "scheduler/run_execution.hpp"
#include "scheduler/startup.hpp"

namespace tavrin::scheduler {

void StartupLatch::open() {
  std::vector<std::shared_ptr<AsyncEvent>> woken;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    woken.swap(waiters_);
  }
  for (const auto& waiter : woken) waiter->set();
}

bool StartupLatch::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

Task<void> StartupLatch::wait() {
  auto waiter = std::make_shared<AsyncEvent>();
  {
    std::lock_guard lock(mutex_);
    if (open_) co_return;
    waiters_.push_back(waiter);
  }
  (void)co_await waiter->wait();
}

namespace {

Task<void> drain_of(std::shared_ptr<analytics::AnalyticsState> state, database::app::AppDatabase database) {
  Task<void> draining = analytics::drain_analytics_outbox(std::move(state), std::move(database));
  co_await std::move(draining);
}

// The replay as every replay of the desktop process runs: in the replay queue under the run's id, so that
// the interface sees its states and a stop of that run reaches it, on a worker of its own. A failure of a
// run that was cancelled meanwhile is its stop.
Task<WorkflowRunResult> program_workflow_run(platform::framework::AppHandle app, cua::CuaServices cua_services,
                                             std::function<void()> refresh_tray, std::string workflow_name,
                                             std::string prompt, CancelToken cancel, std::int64_t run_id, bool away,
                                             cua::ReplayRunTimings timings) {
  cua_services.desktop_run_began = refresh_tray;
  Task<cua::ReplayRunResultText> replaying = cua::library::run_queued_replay(
      std::move(app), run_id, std::move(cua_services),
      {.name = std::move(workflow_name), .change_request = std::move(prompt), .reasoning = std::nullopt,
       .require_away = away},
      cancel, timings);
  const cua::ReplayRunResultText replayed = co_await std::move(replaying);
  // The tray's items follow the desktop run that just ended.
  if (refresh_tray) refresh_tray();
  WorkflowRunResult result = workflow_run_result(replayed);
  if (std::holds_alternative<std::string>(replayed) && cancel.cancelled()) {
    result.message.reset();
    result.status = "cancelled";
    result.summary = std::string(cua::kReplayStoppedSummary);
  }
  co_return result;
}

}  // namespace

SchedulerServices scheduler_services(const platform::framework::AppHandle& app, const TimingOverrides& overrides) {
  SchedulerServices services;
  services.database = database::app::app_database_of(app);
  services.database_source = database::app::app_database_source_of(app);
  services.executor = app.executor();
  services.clock = shared_real_clock();
  services.emit = [app](std::string_view event, const nlohmann::ordered_json& payload) {
    ignore_error(app.emit(event, payload), "no listener is no fault");
  };
  std::function<void()> refresh_tray;
  if (auto kept = app.try_state<AutomationServices>()) {
    std::lock_guard lock(kept->mutex);
    refresh_tray = kept->registrations.refresh_tray;
    if (auto probe = kept->registrations.desktop_probe) {
      services.desktop_state = [probe = std::move(probe)] { return desktop_state_of(probe()); };
    }
    services.notify = kept->registrations.notify;
    services.main_window_focused = kept->registrations.main_window_focused;
    services.repair_latch = kept->repair_latch;
    services.program_exiting = kept->exiting;
    services.run_prompt = kept->registrations.run_prompt;
    services.send_telegram = kept->registrations.send_telegram;
    services.failure_type = kept->registrations.failure_type;
  }
  if (auto locale = app.try_state<accounts::UiLocale>()) {
    services.translate = [locale](std::string_view english) {
      return accounts::translate_for_locale(locale->effective(), english);
    };
    services.ui_locale = [locale] { return locale->effective(); };
  }
  if (auto state = app.try_state<analytics::AnalyticsState>()) {
    services.capture_context = [state]() -> std::optional<database::app::CaptureContext> {
      std::lock_guard lock(state->mutex);
      return analytics::current_capture_context(*state);
    };
    services.drain_analytics = [state](database::app::AppDatabase database) {
      return drain_of(state, std::move(database));
    };
  }
  services.default_target = [providers = models::providers::provider_store_of(app)] {
    return providers->load_default_target();
  };
  // The desktop's own computer-use services (its agents and structured runner), else the bare ones.
  auto kept_cua = app.try_state<cua::CuaServices>();
  cua::CuaServices cua_services = kept_cua ? *kept_cua : cua::real_cua_services(models::routing::completion_road_of(app));
  // The application's flags, which the tray and the commands raise.
  if (auto flags = app.try_state<cua::ReplayFlags>()) cua_services.replay_flags = std::move(flags);
  services.run_workflow = [app, cua_services, refresh_tray, replay_timings = cua::replay_run_timings(overrides)](
                              std::string workflow_name, std::string prompt, CancelToken cancel, std::int64_t run_id,
                              bool away) {
    return program_workflow_run(app, cua_services, refresh_tray, std::move(workflow_name), std::move(prompt), cancel,
                                run_id, away, replay_timings);
  };
  return services;
}

std::int64_t now_ms(const SchedulerServices& services) {
  return static_cast<std::int64_t>(unix_millis(services.clock->system_now()));
}

RunCancellationRegistry& registry_of(const SchedulerServices& services) {
  return services.registry ? *services.registry : running_runs();
}

void emit_event(const SchedulerServices& services, std::string_view event, const nlohmann::ordered_json& payload) {
  if (services.emit) services.emit(event, payload);
}

void emit_tasks_changed(const SchedulerServices& services) { emit_event(services, "scheduled:tasks-changed"); }

}  // namespace tavrin::scheduler
