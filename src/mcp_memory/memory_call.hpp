// The memory tools' side of a tool call: one call becomes one sealed request to the memory bridge of the
// running desktop process, found again on every call from TAVRIN_BRIDGE_PORT and the `memory.bridge`
// descriptor in the secret store, and the bridge's answer becomes the tool's outcome.
//
//   auto outcome = co_await call_memory_tool("tavrin_recall", {{"query", "Monday"}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/http_environment.hpp"
#include "core/runtime.hpp"

namespace tavrin::database::app {
class AppDatabase;
class SecretStore;
}

namespace tavrin::mcp_memory {

// The same shape as an agent tool's outcome: one JSON value, or one text for the agent.
using MemoryToolOutcome = Result<nlohmann::json>;

struct MemoryRoute {
  std::string_view method;  // GET, POST or PUT
  std::string_view path;    // under /v1/memory/
};

// Exactly the seventeen memory tool names, byte for byte.
bool is_memory_tool(std::string_view name);
std::optional<MemoryRoute> memory_tool_route(std::string_view name);
// Whether the call's `range` is one the tool accepts: tavrin_recall_screen, tavrin_meetings,
// tavrin_radar_agenda and tavrin_radar_changes each have their list; a call without `range`, and any
// other tool, passes. Otherwise "Unsupported memory range. Use one of: " and the tool's list.
[[nodiscard]] Status check_memory_range(std::string_view name, const nlohmann::json& arguments);

// The agent's text for a bridge status outside 200-299, given the tool and the route's body text.
std::string memory_error_text(std::string_view tool, int status, std::string_view body);

// Members of a bridge descriptor as its readers take them: an unsigned number no larger than `max`, or a
// text; none when the member is missing or of another kind.
std::optional<std::uint64_t> descriptor_number(const nlohmann::json& descriptor, const char* key, std::uint64_t max);
std::optional<std::string> descriptor_text(const nlohmann::json& descriptor, const char* key);

// One memory tool call to the desktop's bridge on `bridge_port` (none: the memory-unavailable text), with the
// secret store of `database` (without one: "could not open the app database: " and its error).
Task<MemoryToolOutcome> call_memory_tool(std::string name, nlohmann::json arguments,
                                         std::optional<std::uint16_t> bridge_port,
                                         Result<database::app::AppDatabase> database);
// The same with the secret store given.
Task<MemoryToolOutcome> call_memory_tool(std::string name, nlohmann::json arguments,
                                         std::optional<std::uint16_t> bridge_port,
                                         const database::app::SecretStore& store);

}  // namespace tavrin::mcp_memory
