// The scheduled-task tools the dispatcher carries out against the app database it is given (without one,
// a tool fails with its error's text) and the automations' schedule rules (without them, a tool fails
// with "scheduled tasks are unavailable"). Each change queues its analytics event after it succeeded; the
// event never changes the outcome.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "mcp/computer_use_host.hpp"
#include "mcp/schedule_rules.hpp"
#include "mcp/tool_types.hpp"

namespace tavrin::database::app {
class AppDatabase;
}

namespace tavrin::mcp {

// {"tasks": [task JSON...]}: enabled tasks first, then by next run (tasks without one after those with
// one), then newest first. Its arguments are not read.
Task<ToolOutcome> scheduled_list_tool(Result<database::app::AppDatabase> database, nlohmann::json arguments,
                                      std::shared_ptr<const TaskScheduleRules> rules);

// The create, pause and delete tools queue their analytics events stamped with `effective_locale`.

// Creates an enabled prompt task from `prompt` (required), `repeat` (daily), `time` (09:00) or `minute`
// (hourly, 0), `days_of_week`, `timezone` (this machine's), `title`, `cron`, `delivery` (new_chat) and
// `notify` (true); answers {"created": task JSON, "note"}.
Task<ToolOutcome> scheduled_create_tool(Result<database::app::AppDatabase> database, nlohmann::json arguments,
                                        std::shared_ptr<const tavrin::Clock> clock,
                                        std::shared_ptr<const TaskScheduleRules> rules, std::string effective_locale);

// Pauses or resumes the task `id`; a resumed task runs next at its first occurrence after now. Answers
// {"task": the task JSON as read back}.
Task<ToolOutcome> scheduled_set_enabled_tool(Result<database::app::AppDatabase> database, nlohmann::json arguments,
                                             std::shared_ptr<const tavrin::Clock> clock,
                                             std::shared_ptr<const TaskScheduleRules> rules,
                                             std::string effective_locale);

// Deletes the task `id` with its unfinished runs; its chats stay. Once the deletion is committed its runs
// that were executing are told to stop: a tool-started replay of one through `computer_use`, a run of this
// process's scheduler through `rules` (either may be absent). Answers {"deleted": id, "note"}.
Task<ToolOutcome> scheduled_delete_tool(Result<database::app::AppDatabase> database, nlohmann::json arguments,
                                        std::shared_ptr<const tavrin::Clock> clock,
                                        std::shared_ptr<const TaskScheduleRules> rules,
                                        std::shared_ptr<const ComputerUseHost> computer_use,
                                        std::string effective_locale);

}  // namespace tavrin::mcp
