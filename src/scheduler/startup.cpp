#include "scheduler/startup.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "core/log.hpp"
#include "core/seams.hpp"
#include "database/app/scheduled/automation_store.hpp"
#include "database/connection.hpp"
#include "platform/framework/app.hpp"
#include "scheduler/loop.hpp"

namespace tavrin::scheduler {

DesktopState desktop_state_of(const cua::DesktopState& probed) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return DesktopState{.available = probed.available,
                      .idle_seconds = static_cast<std::int64_t>(std::min(probed.idle_seconds, kMax)),
                      .busy = probed.busy,
                      .reason = probed.reason};
}

std::vector<std::string> register_automations_startup(const platform::framework::AppHandle& app,
                                                      AutomationsRegistrations registrations) {
  AutomationsRegistrations kept;
  SeamRegistrar seams;
  seams.offer(kDesktopProbeSeam, std::move(registrations.desktop_probe),
              [&](auto probe) { kept.desktop_probe = std::move(probe); });
  seams.offer(kRunExecutorSeam, std::move(registrations.run_executor),
              [&](auto executor) { kept.run_executor = std::move(executor); });
  seams.offer(kRunNotifierSeam, std::move(registrations.notify), [&](auto notify) { kept.notify = std::move(notify); });
  seams.offer(kMainWindowFocusSeam, std::move(registrations.main_window_focused),
              [&](auto focused) { kept.main_window_focused = std::move(focused); });
  seams.offer(kPromptRunnerSeam, std::move(registrations.run_prompt), [&](auto run) { kept.run_prompt = std::move(run); });
  seams.offer(kTelegramSenderSeam, std::move(registrations.send_telegram),
              [&](auto send) { kept.send_telegram = std::move(send); });
  seams.offer(kFailureTypeSeam, std::move(registrations.failure_type),
              [&](auto classify) { kept.failure_type = std::move(classify); });
  seams.offer(kTrayRefreshSeam, std::move(registrations.refresh_tray),
              [&](auto refresh) { kept.refresh_tray = std::move(refresh); });
  auto services = app.state_or_make<AutomationServices>();
  {
    std::lock_guard lock(services->mutex);
    services->registrations = std::move(kept);
  }
  return std::move(seams).missing();
}

Task<void> repair_unfinished_runs(SchedulerServices services) {
  if (!services.database) {
    print_stderr_line("scheduler: app db unavailable at startup: " + services.database.error().what());
  } else {
    const std::int64_t now = now_ms(services);
    Task<Result<std::int64_t>> repairing = services.database->call(
        [now, locale = database::app::ui_locale_code(services.ui_locale)](database::Connection& c) {
          return database::app::scheduled::reconcile_interrupted(c, now, locale);
        });
    Result<std::int64_t> repaired = co_await std::move(repairing);
    if (!repaired) print_stderr_line("scheduler: reconcile_interrupted failed: " + repaired.error().what());
  }
  // A failed repair changed nothing and is not tried again: the runs it would have settled wait for the
  // next start, and the starts of this process go on.
  if (services.repair_latch) services.repair_latch->open();
}

Task<void> scheduler_start(SchedulerServices services) {
  Task<void> repairing = repair_unfinished_runs(services);
  co_await std::move(repairing);
  Task<void> running = scheduler_after_repair(std::move(services));
  co_await std::move(running);
}

Task<void> scheduler_after_repair(SchedulerServices services) {
  if (services.database && services.drain_analytics) {
    Task<void> draining = services.drain_analytics(*services.database);
    co_await std::move(draining);
  }
  Task<void> realigning = realign_with_clock(services);
  co_await std::move(realigning);
  PassClock clock(*services.clock);
  Task<void> looping = scheduler_loop(std::move(services), clock);
  co_await std::move(looping);
}

}  // namespace tavrin::scheduler
