#include "mcp/web_tools.hpp"

#include <nlohmann/json.hpp>

#include "mcp/dispatch.hpp"

namespace tavrin::mcp {

// The web fetch and search are not built yet: the tools answer as unknown until they are.
Task<ToolOutcome> web_search_tool(nlohmann::json /*arguments*/) { co_return std::unexpected(unknown_tool_text("web_search")); }
Task<ToolOutcome> web_extract_tool(nlohmann::json /*arguments*/) { co_return std::unexpected(unknown_tool_text("web_extract")); }
Task<ToolOutcome> http_get_tool(nlohmann::json /*arguments*/) { co_return std::unexpected(unknown_tool_text("http.get")); }

}  // namespace tavrin::mcp
