// The agent's memory tools as the program's MCP server lists them, and the bridge port that decides
// whether it lists them at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::mcp_memory {

// TAVRIN_BRIDGE_PORT when it holds a decimal port from 1 to 65535 (one leading '+' allowed); none
// otherwise. Read on every call.
std::optional<std::uint16_t> bridge_port_from_env();

// How the agent finds a page's slug: part of tavrin_page_get's description and of the memory guidance in
// the agent's instructions, one text for both.
std::string_view page_slug_guidance();

// The seventeen memory tool definitions, each {"name", "description", "inputSchema"}, in the order the
// agent sees them; a new array on each call.
nlohmann::json memory_tool_catalog();

}  // namespace tavrin::mcp_memory
