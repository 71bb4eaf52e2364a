#include "mcp/cua_tools.hpp"

namespace tavrin::mcp {

// The recorded-workflow tools come with the workflow library; none are offered before it exists.
std::vector<ToolDefinition> cua_tool_definitions() { return {}; }

}  // namespace tavrin::mcp
