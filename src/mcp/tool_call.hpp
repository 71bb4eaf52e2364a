// The two roads of an agent tool call and the services tool handlers share on them. The MCP server's
// tool-call worker drives serve_tool_call (session key bound, catalogue checked, cancellable); the
// desktop invoke_tool command runs run_tool_blocking (no session key, not cancellable). Both end in
// run_tool_call: "cua." names to the recorded-workflow handler, all others to the dispatcher.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "database/app/analytics_outbox.hpp"
#include "mcp/tool_env.hpp"
#include "mcp/tool_types.hpp"

namespace tavrin::database::app {
class AppDatabase;
}

namespace tavrin::mcp {

// The members of a tools/call request this road reads.
struct ToolCallRequest {
  std::string name;
  std::optional<nlohmann::json> arguments;  // an object when present
  std::optional<nlohmann::json> meta;       // "_meta"
};

// "threadId", else "sessionId" of `_meta` when a string that is not blank and holds no control
// character (a rejected threadId does not fall through); "mcp:<pid>" otherwise.
std::string tool_call_thread_key(const std::optional<nlohmann::json>& meta);

// The key of the server-road call `env` was handed to; "mcp:<pid>" for any other (the desktop road).
std::string current_session_key(const ToolEnv& env);
// "mcp:<pid>": the key of code that was handed no call's env, such as a task a handler starts.
std::string current_session_key();

// The catalogue a server built once (build_tool_catalog), against which its calls' names are checked.
using ListedTools = std::shared_ptr<const std::vector<ToolDefinition>>;

// One admitted tools/call: gives its session key to the call's own copy of `env`, checks the name
// against `listed`, runs the tool with it. Never throws for a tool's failure: that is the outcome.
Task<ToolOutcome> serve_tool_call(ToolEnv env, ToolCallRequest request, CancellationSignal signal, ListedTools listed);

// "Unknown tool: <name>" for a name `listed` does not hold; run_tool_call otherwise.
Task<ToolOutcome> call_listed_tool(ToolEnv env, std::string name, nlohmann::json arguments, CancellationSignal signal,
                                   ListedTools listed);

// With a signal the dispatcher races it: a fired signal wins ("Tool call cancelled") and the
// dispatcher's work is dropped. "cua." calls get the signal themselves.
Task<ToolOutcome> run_tool_call(ToolEnv env, std::string name, nlohmann::json arguments,
                                    std::optional<CancellationSignal> signal);

// The desktop road: runs run_tool_call on the blocking pool, on a current-thread runtime made for
// this one call, without a signal and outside any session key.
Task<ToolOutcome> run_tool_blocking(ToolEnv env, std::string name, nlohmann::json arguments);

// The stored analytics consent context; none when absent or unreadable.
Task<std::optional<database::app::CaptureContext>> load_capture_context(database::app::AppDatabase db);

// Queues a tool's product-analytics event, stamped with `effective_locale`; records nothing without a
// database or for properties that are not an object. A failure is one line on standard error; the tool's
// outcome never depends on it.
Task<void> queue_tool_analytics_event(std::optional<database::app::AppDatabase> db,
                                      database::app::CaptureContext context, nlohmann::json properties,
                                      std::string event, std::string effective_locale,
                                      const tavrin::Clock& clock = real_clock());

}  // namespace tavrin::mcp
