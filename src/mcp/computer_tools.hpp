// The names of the program's own computer tools, in the order the MCP server lists them. The agent home
// switches them all off while computer use is disabled for the account.
#pragma once

#include <string>
#include <vector>

namespace tavrin::mcp {

std::vector<std::string> computer_tool_names();

}  // namespace tavrin::mcp
