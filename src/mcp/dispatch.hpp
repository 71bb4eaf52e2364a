// Where a tool call goes once its road has checked it: the tool dispatcher routes a name to the handler
// family that serves it, and the recorded-workflow ("cua.") calls have a handler of their own. Each
// family's handler is installed by its owner; a family without one answers "Unknown tool: <name>".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "mcp/cancellation.hpp"
#include "mcp/tool_types.hpp"

namespace tavrin::mcp {

enum class ToolFamily { computer, google, web, scheduled, integrations, memory };

// The family that serves `name`; none for a name no handler serves. Any "computer." name (at least nine
// bytes) is the computer family, also one the catalogue does not list.
std::optional<ToolFamily> tool_family(std::string_view name);

using ToolHandler = std::function<Task<ToolOutcome>(std::string name, nlohmann::json arguments)>;
// Installs (or, with an empty handler, removes) a family's handler; answers the previous one.
ToolHandler set_tool_family_handler(ToolFamily family, ToolHandler handler);

// Runs one call through its family's handler.
Task<ToolOutcome> dispatch_tool_call(std::string name, nlohmann::json arguments);

using CuaToolHandler = std::function<Task<ToolOutcome>(std::string name, nlohmann::json arguments,
                                                       std::optional<CancellationSignal> signal)>;
CuaToolHandler set_cua_tool_handler(CuaToolHandler handler);

// The recorded-workflow tools; the handler watches the signal itself.
Task<ToolOutcome> handle_cua_tool(std::string name, nlohmann::json arguments, std::optional<CancellationSignal> signal);

}  // namespace tavrin::mcp
