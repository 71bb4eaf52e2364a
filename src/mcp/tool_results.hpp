// Small pieces of the agent tool side that several callers share: the read-only tool set, the MCP
// call-result content of a tool's JSON result, the scheduled-task view the agent reads, the time-of-day
// argument, and the clock tool records are stamped with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace tavrin::database::app {
struct ScheduledTask;
}

namespace tavrin::mcp {

class TaskScheduleRules;

// The seventeen tools that only read (exact names).
bool is_read_only_tool(std::string_view name);

// {"content": [text item, image item for a computer.observe screenshot], "structuredContent": result
// when it is an object}. A string result is its own text; anything else is pretty-printed JSON.
nlohmann::json tool_result_content(std::string_view tool_name, const nlohmann::json& result);

// The twelve-key JSON view of a saved scheduled task, its schedule and title as `rules` word them.
nlohmann::json scheduled_task_json(const database::app::ScheduledTask& task, const TaskScheduleRules& rules);

// "HH:MM" (24-hour, parts trimmed, optional sign) into minutes after midnight, or the error text.
Result<std::int64_t> parse_time_of_day(std::string_view text);

// Milliseconds since 1970-01-01T00:00:00Z on the clock's wall time.
std::int64_t now_unix_millis(const tavrin::Clock& clock = real_clock());

}  // namespace tavrin::mcp
