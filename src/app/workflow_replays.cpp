#include "app/workflow_replays.hpp"

#include <cstdio>
#include <memory>

#include "accounts/ui_locale.hpp"
#include "app/timings.hpp"
#include "app/tray.hpp"
#include "cua/library/replay_start.hpp"
#include "cua/library/workflow_folders.hpp"
#include "cua/startup.hpp"
#include "cua/workflows.hpp"
#include "database/app/db.hpp"
#include "database/app/models.hpp"
#include "database/app/scheduled/automation_store.hpp"
#include "database/connection.hpp"
#include "mcp/tool_results.hpp"
#include "mcp/workflow_runs.hpp"
#include "models/routing/completion.hpp"
#include "scheduler/schedule_rules.hpp"
#include "scheduler/startup.hpp"

namespace tavrin::app {
namespace {

using database::Connection;
using database::app::AppDatabase;

void replay_tasks_changed(const platform::framework::AppHandle& app) {
  ignore_error(app.emit("scheduled:tasks-changed", nullptr), "no listener is no fault");
}

void notify_replay(const platform::framework::AppHandle& app, std::string_view english) {
  show_desktop_notification(app, kNotificationTitle, translate(app, english));
}

// No key stops a replay: the start says where the stop is.
void notify_replay_started(const platform::framework::AppHandle& app) {
  show_desktop_notification(app, kNotificationTitle,
                            translate(app, "Workflow replay started.") + " " +
                                translate(app, "Pick Stop Replay from the Tavrin tray icon to stop it."));
}

}  // namespace

Task<cua::ReplayRunResultText> run_replay_in_process(platform::framework::AppHandle app, std::string name,
                                                     std::string change_request, std::optional<std::string> reasoning,
                                                     CancelToken stop, std::int64_t run_id, bool require_away) {
  auto shared_services = app.try_state<cua::CuaServices>();
  cua::CuaServices services =
      shared_services ? *shared_services : cua::real_cua_services(models::routing::completion_road_of(app));
  services.desktop_run_began = [app] { refresh_tray_menu(app); };
  // The application's flags, which the tray and the commands raise.
  if (auto flags = app.try_state<cua::ReplayFlags>()) services.replay_flags = std::move(flags);
  auto replaying = cua::library::run_queued_replay(app, run_id, std::move(services),
                                                   {.name = std::move(name),
                                                    .change_request = std::move(change_request),
                                                    .reasoning = std::move(reasoning),
                                                    .require_away = require_away},
                                                   stop, cua::replay_run_timings(program_timings(app).overrides));
  cua::ReplayRunResultText result = co_await std::move(replaying);
  // The tray's items follow the desktop run that just ended.
  refresh_tray_menu(app);
  co_return result;
}

Task<cua::ReplayRunResultText> run_workflow_as_automation(platform::framework::AppHandle app, std::string name,
                                                          std::string change_request,
                                                          std::optional<std::string> reasoning) {
  auto database = database::app::app_database_of(app);
  if (!database) co_return database.error().what();
  const AppDatabase db = *database;
  std::string title = name;
  if (auto loaded = cua::library::load_library_workflow(name); loaded && *loaded && (*loaded)->workflow.display_title) {
    title = *(*loaded)->workflow.display_title;
  }
  const std::int64_t now = mcp::now_unix_millis();
  auto ensuring = db.call([name, title, now, zone = scheduler::machine_time_zone()](Connection& c) {
    return database::app::scheduled::ensure_workflow_task(c, name, title, now, zone);
  });
  Result<database::app::ScheduledTask> task = co_await std::move(ensuring);
  if (!task) co_return task.error().what();
  // A run recorded before the scheduler's start-up repair committed would be taken for a left-over.
  if (auto automations = app.try_state<scheduler::AutomationServices>()) {
    Task<void> repaired = automations->repair_latch->wait();
    co_await std::move(repaired);
  }
  auto starting = db.call([task_id = task->id, at = mcp::now_unix_millis()](Connection& c) {
    return database::app::scheduled::start_scheduled_run(
        c, {.task_id = task_id, .started_at = at, .status = "running", .manual = true});
  });
  Result<std::int64_t> run_id = co_await std::move(starting);
  if (!run_id) co_return mcp::run_conflict_message(run_id.error());
  replay_tasks_changed(app);

  auto replaying = run_replay_in_process(app, name, std::move(change_request), std::move(reasoning), CancelToken{},
                                         *run_id, false);
  cua::ReplayRunResultText result = co_await std::move(replaying);

  std::optional<std::string> storage_error;
  if (const auto* outcome = std::get_if<cua::WorkflowReplayOutcome>(&result)) {
    auto summarising = db.call([run = *run_id, summary = outcome->summary](Connection& c) {
      return database::app::scheduled::set_run_summary(c, run, summary);
    });
    if (Status summarised = co_await std::move(summarising); !summarised) storage_error = summarised.error().what();
  }
  // A run left "running" would refuse every later run of the task, so a storage failure completes it too.
  database::app::scheduled::RunFinish finish;
  finish.finished_at = mcp::now_unix_millis();
  if (storage_error) {
    finish.status = "error";
    finish.error = storage_error;
  } else if (const auto* outcome = std::get_if<cua::WorkflowReplayOutcome>(&result)) {
    finish.status = cua::replay_status_word(outcome->status);
  } else {
    finish.status = "error";
    finish.error = std::get<std::string>(result);
  }
  auto finishing = db.call([task_id = task->id, run = *run_id, finish](Connection& c) {
    return database::app::scheduled::finish_scheduled_run(c, task_id, run, finish);
  });
  Result<bool> finished = co_await std::move(finishing);
  replay_tasks_changed(app);
  if (storage_error) co_return *storage_error;
  if (!finished) co_return finished.error().what();
  co_return result;
}

std::string_view tray_replay_end_notice(const cua::ReplayRunResultText& result, bool stop_requested) {
  const auto* outcome = std::get_if<cua::WorkflowReplayOutcome>(&result);
  if (!outcome) return "Workflow replay failed.";
  if (stop_requested || outcome->status == "cancelled") return "Workflow replay stopped.";
  if (outcome->status == "success") return "Workflow replay finished.";
  // Steps skipped, never run or of an end nobody could tell: the user looks before trusting it.
  return "A workflow replay needs attention. Open Tavrin for details.";
}

Task<void> replay_workflow_from_tray(platform::framework::AppHandle app, std::string name) {
  notify_replay_started(app);
  refresh_tray_menu(app);
  auto running = run_workflow_as_automation(app, std::move(name), "", std::nullopt);
  cua::ReplayRunResultText result = co_await std::move(running);
  if (const auto* error = std::get_if<std::string>(&result)) {
    std::fprintf(stderr, "tray: replay workflow failed: %s\n", error->c_str());
  }
  auto flags = app.try_state<cua::ReplayFlags>();
  notify_replay(app, tray_replay_end_notice(result, flags && flags->stop.load()));
  refresh_tray_menu(app);
}

}  // namespace tavrin::app
