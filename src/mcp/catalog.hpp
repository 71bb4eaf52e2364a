// The one ordered list of the program's own agent tools: every tool's exact name, the description the
// agent reads and its input schema. The MCP server lists it and both tool-call roads check names
// against it.
//
//   for (const ToolDefinition& tool : build_tool_catalog()) ...
//   if (!is_listed_tool(name)) return fail("Unknown tool: " + name);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mcp/tool_types.hpp"

namespace tavrin::mcp {

// The general, managed-integration, computer-use and recorded-workflow tools, then the memory tools
// while TAVRIN_BRIDGE_PORT holds a port. Built afresh on every call; reads the environment.
std::vector<ToolDefinition> build_tool_catalog();

// Whether some catalogue tool has exactly this name (bytes, case and length).
bool is_listed_tool(std::string_view name);
// Whether the catalogue lists the name with every option on: the memory tools included whatever the
// environment says.
bool is_own_mcp_tool(std::string_view name);

// One catalogue entry per JSON tool definition ({"name", "description", "inputSchema"}), in order: a member
// of the wrong type gives an empty text, a missing "inputSchema" a null schema.
std::vector<ToolDefinition> catalog_entries_from_json(const nlohmann::json& definitions);

// "Discover Tavrin-managed connections (available services: " + offered provider names + the rest.
std::string integrations_list_description();

}  // namespace tavrin::mcp
