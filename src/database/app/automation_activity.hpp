// The activity entry of one prompt automation as the Scheduled pane lists it: the task's state (null
// columns once the task row is gone) with its unfinished and newest finished runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "database/app/models.hpp"

namespace tavrin::database::app {

struct AutomationActivity {
  std::string task_id;
  std::string title;
  bool task_exists = false;
  bool enabled = false;  // false when the task is gone
  std::optional<std::int64_t> paused_at = {};
  std::optional<std::int64_t> last_run_at = {};
  std::optional<std::string> last_run_status = {};
  std::optional<std::string> last_error = {};
  std::optional<std::int64_t> attention_dismissed_at = {};
  std::int64_t total_runs = 0;  // every run of the task id, not only those listed
  std::vector<ScheduledRun> runs = {};

  friend bool operator==(const AutomationActivity&, const AutomationActivity&) = default;
};

// Camel-case keys in field order, every key present, null for an absent value.
nlohmann::ordered_json to_json(const AutomationActivity& activity);

}  // namespace tavrin::database::app
