// The tool-call handlers of the web tools: `web_search`, `web_extract` and the artifacts' `http.get`.
// Each takes the call's arguments and answers the tool's outcome.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.hpp"
#include "mcp/tool_types.hpp"

namespace tavrin::mcp {

Task<ToolOutcome> web_search_tool(nlohmann::json arguments);
Task<ToolOutcome> web_extract_tool(nlohmann::json arguments);
Task<ToolOutcome> http_get_tool(nlohmann::json arguments);

}  // namespace tavrin::mcp
