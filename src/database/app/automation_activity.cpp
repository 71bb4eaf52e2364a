#include "database/app/automation_activity.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace tavrin::database::app {
namespace {

template <class T>
nlohmann::ordered_json value_or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const AutomationActivity& activity) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["taskId"] = activity.task_id;
  json["title"] = activity.title;
  json["taskExists"] = activity.task_exists;
  json["enabled"] = activity.enabled;
  json["pausedAt"] = value_or_null(activity.paused_at);
  json["lastRunAt"] = value_or_null(activity.last_run_at);
  json["lastRunStatus"] = value_or_null(activity.last_run_status);
  json["lastError"] = value_or_null(activity.last_error);
  json["attentionDismissedAt"] = value_or_null(activity.attention_dismissed_at);
  json["totalRuns"] = activity.total_runs;
  nlohmann::ordered_json runs = nlohmann::ordered_json::array();
  for (const ScheduledRun& run : activity.runs) runs.push_back(to_json(run));
  json["runs"] = std::move(runs);
  return json;
}

}  // namespace tavrin::database::app
