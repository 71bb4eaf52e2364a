// The automation commands of the desktop interface: create, update, pause and resume an automation, list
// its runs page by page, cancel a run, and seed the built-in examples. Each change that commits is
// announced once through the environment's `tasks_changed` ("scheduled:tasks-changed").
//
//   AutomationEnv env = automation_env(app);  // the app database, the system clock, the application's event,
//                                             // the desktop
//   auto task = co_await scheduled_create(env, scheduled_task_input_from_json(args.at("input")));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/analytics_outbox.hpp"
#include "database/app/db.hpp"
#include "scheduler/desktop_gate.hpp"
#include "scheduler/schedule_rules.hpp"

namespace tavrin::database::app {
struct ScheduledTask;
}
namespace tavrin::platform::framework {
class AppHandle;
}

namespace tavrin::scheduler {

class StartupLatch;

struct AutomationEnv {
  // The automations' store; each command answers its error when there is none.
  Result<database::app::AppDatabase> database = database::app::app_database_not_open();
  // Times are its wall clock's Unix milliseconds.
  std::shared_ptr<const Clock> clock = shared_real_clock();
  // Sends the change event; it never fails its caller.
  std::function<void()> tasks_changed;
  // The replay processes' control folder; the signed-in account's cache/ipc when empty.
  std::optional<std::filesystem::path> replay_control_dir;
  // The desktop's state now; an available, idle desktop when empty.
  std::function<DesktopState()> desktop_state;
  // Starts an approved run in the background (not a manual start); spawn_automation_run when empty.
  std::function<void(database::app::ScheduledTask task, std::int64_t run_id)> start_run;
  // An approval waits until the start-up repair is over; none: it never waits.
  std::shared_ptr<StartupLatch> repair_latch;
  // Cancels the signed-in profile's workflow replay of that run inside the desktop process; none: no
  // replay runs there.
  std::function<bool(std::int64_t run_id)> cancel_in_process_replay;
  // The interface language now, stamped on the analytics a deletion queues; "en" when empty.
  database::app::UiLocaleCode ui_locale;
};

// Registers the run's cancellation under the automation's id and executes it in the background on
// `executor` with nothing but the database (no agent runtime, no events): the start-up registers the
// program's executor.
void spawn_automation_run(Executor executor, database::app::AppDatabase database, database::app::ScheduledTask task,
                          std::int64_t run_id, bool manual);

// Sends "scheduled:tasks-changed" (no payload) to the interface; a failure to send is dropped.
void emit_scheduled_tasks_changed(const platform::framework::AppHandle& app);
// The application's app database, the system clock, the application's change event, and the desktop
// probe and run executor that the start-up kept with the application (automations/startup.hpp).
AutomationEnv automation_env(const platform::framework::AppHandle& app);

// An already decoded `input` object (the command surface checked its members and their types).
ScheduledTaskInput scheduled_task_input_from_json(const nlohmann::json& input);

// None for a manual automation, else the next run after `now_ms`.
[[nodiscard]] Result<std::optional<std::int64_t>> next_run_at_from_now(
    const std::optional<TaskSchedule>& schedule, std::int64_t now_ms);

// Each answers the stored automation (its JSON form) or the one text the interface shows.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> scheduled_create(AutomationEnv env, ScheduledTaskInput input);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> scheduled_update(AutomationEnv env, std::string id,
                                                                    ScheduledTaskInput input);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> scheduled_set_enabled(AutomationEnv env, std::string id,
                                                                         bool enabled);

// Newest first; the page holds `limit` runs (10 when absent), at least 1 and at most 100.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> scheduled_list_runs(Result<database::app::AppDatabase> database,
                                                                       std::string task_id,
                                                                       std::optional<std::uint32_t> limit,
                                                                       std::optional<std::int64_t> before_id);

// Every automation in list order, one by id (null when none), and the Scheduled pane's preview of a
// schedule being edited: {"description", "nextRuns", "error"}, schedule problems inside the value.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> scheduled_list(Result<database::app::AppDatabase> database);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> scheduled_get(Result<database::app::AppDatabase> database,
                                                                 std::string id);
nlohmann::ordered_json scheduled_preview(const nlohmann::json& input, std::int64_t now_ms);

// The history view's runs: unfinished first, then newest first; 100 when `limit` is absent, 1 for 0, at
// most 200.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> automations_list_runs(Result<database::app::AppDatabase> database,
                                                                         std::optional<std::string> task_id,
                                                                         std::optional<std::uint32_t> limit);

// Starts a run that waits for approval while its deadline lies ahead: "Run no longer exists", "This run
// is not waiting for approval", "Approval expired. Run the automation again when ready." (the run is
// then skipped), "Automation no longer exists", the desktop's refusal or deferral, "Schedule is paused".
[[nodiscard]] Task<Status> automation_approve_run(AutomationEnv env, std::int64_t run_id);

// The saved workflow's automation, added once ("workflow:<name>", manual, titled by the workflow).
[[nodiscard]] Task<Result<nlohmann::ordered_json>> ensure_workflow_automation(AutomationEnv env, std::string name);

// Deletes the automation, then signals its executing run; announced also for an unknown id.
[[nodiscard]] Task<Status> scheduled_delete(AutomationEnv env, std::string id);
// Records that the user dismissed the failure whose last run time is `failed_at`; always announced.
[[nodiscard]] Task<Status> scheduled_dismiss_attention(AutomationEnv env, std::string task_id, std::int64_t failed_at);
// Marks the examples announced now; nothing is announced to the interface.
[[nodiscard]] Task<Status> scheduled_acknowledge_examples(AutomationEnv env, std::vector<std::string> example_ids);

// A waiting run is finished as cancelled; an executing one is signalled through the first place that
// knows it. "Run no longer exists", "This run is no longer active. Refresh its status.".
[[nodiscard]] Task<Status> automation_cancel_run(AutomationEnv env, std::int64_t run_id);

// The examples in table order, paused, in `language` and `timezone` ("UTC" for an unknown zone).
std::vector<database::app::ScheduledTask> build_example_tasks(std::string_view language, std::string_view timezone,
                                                              std::int64_t now_ms);
// Adds each example once per profile, for good.
[[nodiscard]] Task<Status> scheduled_seed_examples(AutomationEnv env, std::string language, std::string timezone);

}  // namespace tavrin::scheduler
