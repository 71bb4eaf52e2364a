// The end of an automation run once its execution produced an outcome: a workflow's summary delivered to
// a new chat or to Telegram, the run's chat and its error, the final status, the finish of the run row,
// and the announcements ("scheduled:run-completed", "scheduled:tasks-changed", the desktop notification).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/app/models.hpp"
#include "scheduler/services.hpp"

namespace tavrin::scheduler {

struct RunOutcome {
  std::optional<std::string> thread_id = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  bool task_deleted = false;
  std::optional<std::string> workflow_status = std::nullopt;  // a completed workflow's status
};

// What a run body knows of its run while it ends it.
struct RunContext {
  database::app::AppDatabase db;
  database::app::ScheduledTask task;
  std::int64_t run_id = 0;
  bool manual = false;
  CancelToken cancel;
  std::string title;  // the run's display title
};

// The summary of a completed workflow ("ok", "partial", "unknown") to the task's delivery target.
[[nodiscard]] Task<RunOutcome> deliver_workflow_result(const SchedulerServices& services, const RunContext& run,
                                                       std::string summary);

// The completion of an outcome; `row` is the run as read when execution began.
[[nodiscard]] Task<Status> complete_run(const SchedulerServices& services, const RunContext& run,
                                        const database::app::ScheduledRun& row, RunOutcome outcome);

// When the execution itself failed: the run ends "error" with the error's own message, announced
// without a notification.
[[nodiscard]] Task<void> fail_run(const SchedulerServices& services, const RunContext& run, const Error& error);

// {"taskId","runId","delivery","threadId","status","title","notify","manual"} in this order.
nlohmann::ordered_json run_completed_event(const RunContext& run, const std::optional<std::string>& thread_id,
                                           std::string_view status);

// The notification body of a finished run of `status`, in the interface language `locale` (the English
// catalogue key when it has no translation).
std::string run_notification_text(std::string_view locale, std::string_view status);

}  // namespace tavrin::scheduler
