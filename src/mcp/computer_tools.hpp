// The names of the program's own computer tools, in the order the MCP server lists them. The agent home
// switches them all off while computer use is disabled for the account.
#pragma once

#include <string>
#include <vector>

#include "mcp/tool_types.hpp"

namespace tavrin::mcp {

std::vector<std::string> computer_tool_names();
// The computer-use tools in that order, with their descriptions and schemas; a new list on each call.
std::vector<ToolDefinition> computer_tool_definitions();

}  // namespace tavrin::mcp
