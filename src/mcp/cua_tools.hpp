// The recorded-workflow tools ("cua." names) as the agent sees them.
#pragma once

#include <vector>

#include "mcp/tool_types.hpp"

namespace tavrin::mcp {

// The recorded-workflow tools in the order the agent sees them; a new list on each call.
std::vector<ToolDefinition> cua_tool_definitions();

}  // namespace tavrin::mcp
