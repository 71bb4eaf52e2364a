// The activity entry of one prompt automation as the Scheduled pane lists it: the task's state (null
// columns once the task row is gone) with its unfinished and newest finished runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The title a task shows: the trimmed title, else the trimmed first line of the prompt cut to 60
// characters (with "…" when longer), else "Scheduled task".
std::string task_display_title(std::string_view title, std::string_view prompt);

// One entry per prompt automation (no workflow name) that has a run or a recorded last error, deleted
// ones included, each with its unfinished runs and its five newest finished runs, newest first. Read in
// one transaction; the entries come in no particular order.
[[nodiscard]] Result<std::vector<AutomationActivity>> list_scheduled_activity(Connection& conn);
[[nodiscard]] Task<Result<std::vector<AutomationActivity>>> list_scheduled_activity(const AppDatabase& db);

}  // namespace tavrin::database::app
