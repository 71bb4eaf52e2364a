// The account, trust and routing context every child process of the program gets: the agent runtime
// (which hands it on to our own MCP server) and the workflow record and replay processes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "models/routing/completion.hpp"

namespace tavrin::mcp {

using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;

// TAVRIN_PROFILE_KEY, TAVRIN_ROUTER_CA, TAVRIN_HELPER_KEY and TAVRIN_ROUTING_PORT, in that order. A
// helper passes on the road to the desktop's router it inherited: `inherited`, or with none a helper
// process's own from its environment ("Local router trust is unavailable" without a CA, "Main app router
// unavailable" without a key); the desktop process gives its own. Otherwise the account's error.
[[nodiscard]] Result<ChildEnvironment> mcp_child_env(
    const std::optional<models::routing::HelperRouter>& inherited = std::nullopt);

}  // namespace tavrin::mcp
