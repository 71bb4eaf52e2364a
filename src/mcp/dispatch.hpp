// Where a tool call goes once its road has checked it. One table holds every tool name the dispatcher
// answers: each row carries the handler that carries the call out, or names the part of the program
// that will once it exists (such a row answers "Unknown tool: <name>" until then). Any "computer." name
// goes to the computer-use broker, also one the catalogue does not list; the recorded-workflow ("cua.")
// calls never reach the dispatcher and have a handler of their own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/cancellation.hpp"
#include "core/runtime.hpp"
#include "mcp/tool_env.hpp"
#include "mcp/tool_types.hpp"

namespace tavrin::mcp {

using ToolHandler = Task<ToolOutcome> (*)(ToolEnv env, std::string name, nlohmann::json arguments);

struct ToolRoute {
  std::string_view name;  // the exact name; for the computer row, the prefix every such name begins with
  ToolHandler handler;    // null while the tool's owner is not built
  std::string_view owner; // who carries the tool out once built; empty when `handler` does
};

// Every row, the computer prefix row first.
std::span<const ToolRoute> tool_routes();

// The row that serves `name`, compared byte for byte; null for a name no row serves. Allocates nothing.
const ToolRoute* find_tool_route(std::string_view name);

// Whether a call of `name` reaches code that carries it out: a row with a handler, or one of the
// recorded-workflow tools.
bool tool_has_handler(std::string_view name);

// Runs one call through its row's handler, with `env`; "Unknown tool: <name>" for a name without one.
Task<ToolOutcome> dispatch_tool_call(ToolEnv env, std::string name, nlohmann::json arguments);

// "Unknown tool: " and the name exactly as the call gave it, so the agent sees what it sent.
std::string unknown_tool_text(std::string_view name);

}  // namespace tavrin::mcp
