// The automation commands of the desktop interface: create, update, pause and resume an automation, list
// its runs page by page, cancel a run, and seed the built-in examples. Each change that commits is
// announced once through the environment's `tasks_changed` ("scheduled:tasks-changed").
//
//   AutomationEnv env = automation_env(app);       // the system clock and the application's event
//   auto task = co_await scheduled_create(env, scheduled_task_input_from_json(args.at("input")));
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "mcp/schedule_rules.hpp"

namespace tavrin::database::app {
struct ScheduledTask;
}
namespace tavrin::platform::framework {
class AppHandle;
}

namespace tavrin::automations {

struct AutomationEnv {
  // Unix milliseconds; the system clock when empty.
  std::function<std::int64_t()> now_ms;
  // Sends the change event; it never fails its caller.
  std::function<void()> tasks_changed;
  // The replay processes' control folder; the signed-in account's cache/ipc when empty.
  std::optional<std::filesystem::path> replay_control_dir;
};

// Sends "scheduled:tasks-changed" (no payload) to the interface; a failure to send is dropped.
void emit_scheduled_tasks_changed(const platform::framework::AppHandle& app);
// The system clock and the application's change event.
AutomationEnv automation_env(const platform::framework::AppHandle& app);

// An already decoded `input` object (the command surface checked its members and their types).
mcp::ScheduledTaskInput scheduled_task_input_from_json(const nlohmann::json& input);

// None for a manual automation, else the next run after `now_ms`.
[[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> next_run_at_from_now(
    const std::optional<mcp::TaskSchedule>& schedule, std::int64_t now_ms);

// Each answers the stored automation (its JSON form) or the one text the interface shows.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> scheduled_create(AutomationEnv env, mcp::ScheduledTaskInput input);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> scheduled_update(AutomationEnv env, std::string id,
                                                                    mcp::ScheduledTaskInput input);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> scheduled_set_enabled(AutomationEnv env, std::string id,
                                                                         bool enabled);

// Newest first; the page holds `limit` runs (10 when absent), at least 1 and at most 100.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> scheduled_list_runs(std::string task_id,
                                                                       std::optional<std::uint32_t> limit,
                                                                       std::optional<std::int64_t> before_id);

// A waiting run is finished as cancelled; an executing one is signalled through the first place that
// knows it. "Run no longer exists", "This run is no longer active. Refresh its status.".
[[nodiscard]] Task<Status> automation_cancel_run(AutomationEnv env, std::int64_t run_id);

// The examples in table order, paused, in `language` and `timezone` ("UTC" for an unknown zone).
std::vector<database::app::ScheduledTask> build_example_tasks(std::string_view language, std::string_view timezone,
                                                              std::int64_t now_ms);
// Adds each example once per profile, for good.
[[nodiscard]] Task<Status> scheduled_seed_examples(AutomationEnv env, std::string language, std::string timezone);

}  // namespace tavrin::automations
