// The scheduled-task tools the dispatcher carries out against the app database of the running process.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.hpp"
#include "mcp/tool_types.hpp"

namespace tavrin::mcp {

// {"tasks": [task JSON...]}: enabled tasks first, then by next run (tasks without one after those with
// one), then newest first. Its arguments are not read.
Task<ToolOutcome> scheduled_list_tool(nlohmann::json arguments);

}  // namespace tavrin::mcp
