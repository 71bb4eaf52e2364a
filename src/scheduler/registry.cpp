#include "scheduler/registry.hpp"

#include <utility>

#include "database/app/automation_activity.hpp"
#include "scheduler/run_execution.hpp"

namespace tavrin::scheduler {

namespace {

// Removes the run's entry however its body ends, a dropped coroutine included.
struct RunRegistration {
  std::shared_ptr<RunCancellationRegistry> registry;
  std::string task_id;
  std::int64_t run_id = 0;
  ~RunRegistration() {
    if (registry) registry->remove(task_id, run_id);
  }
};

std::shared_ptr<RunCancellationRegistry> registry_handle(const SchedulerServices& services) {
  return services.registry ? services.registry : shared_running_runs();
}

}  // namespace

Task<void> run_automation(SchedulerServices services, database::app::ScheduledTask task, std::int64_t run_id,
                          bool manual, CancelToken cancel) {
  RunRegistration registration{registry_handle(services), task.id, run_id};
  Result<database::app::AppDatabase> db = services.database;
  if (!db) co_return;  // spawn_run never starts a body without a database
  RunContext run{.db = *db,
                 .task = std::move(task),
                 .run_id = run_id,
                 .manual = manual,
                 .cancel = cancel,
                 .title = {}};
  run.title = database::app::task_display_title(run.task.title, run.task.prompt);
  Task<Status> executing = execute_automation_run(services, run);
  Status executed = co_await std::move(executing);
  if (!executed) {
    Task<void> failing = fail_run(services, run, executed.error());
    co_await std::move(failing);
  }
}

void spawn_run(SchedulerServices services, database::app::ScheduledTask task, std::int64_t run_id, bool manual) {
  CancelToken cancel;
  registry_handle(services)->add(task.id, run_id, [cancel] { cancel.cancel(); });
  const Executor executor = services.executor;
  spawn(executor, run_automation(std::move(services), std::move(task), run_id, manual, cancel), "automation run");
}

Task<bool> stop_run_and_wait(SchedulerServices services, std::int64_t run_id) {
  std::shared_ptr<RunCancellationRegistry> registry = registry_handle(services);
  (void)registry->cancel_run_by_id(run_id);
  if (!registry->holds_run(run_id)) co_return true;
  Task<Status> waiting = with_timeout(registry->wait_for_run_stop(run_id), services.timings.stop_wait);
  Status stopped = co_await std::move(waiting);
  co_return stopped.has_value() || !registry->holds_run(run_id);
}

}  // namespace tavrin::scheduler
