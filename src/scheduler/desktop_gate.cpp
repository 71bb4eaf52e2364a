#include "scheduler/desktop_gate.hpp"

#include "database/app/models.hpp"

namespace tavrin::scheduler {

RunGate check_run_desktop_policy(const database::app::ScheduledTask& task, bool manual, const DesktopState& desktop) {
  const bool workflow = task.workflow_name.has_value();
  if (manual && !workflow) return {};
  if (!desktop.available && (workflow || task.execution_policy == "away")) {
    return {RunGate::skip, desktop.reason.value_or("The computer is locked or unavailable; occurrence skipped")};
  }
  if (desktop.busy) return {RunGate::defer, std::string(kDesktopBusyDefer)};
  if (!manual && task.execution_policy == "away" && desktop.idle_seconds <= 599) {
    return {RunGate::defer, std::string(kAwayIdleDefer)};
  }
  return {};
}

}  // namespace tavrin::scheduler
