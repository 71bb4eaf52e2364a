// The account, trust and routing context every child process of the program gets: the agent runtime
// (which hands it on to our own MCP server) and the workflow record and replay processes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tavrin::mcp {

using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;

// TAVRIN_PROFILE_KEY, TAVRIN_ROUTER_CA, TAVRIN_HELPER_KEY and TAVRIN_ROUTING_PORT, in that order. A
// helper process passes on the CA it inherited ("Local router trust is unavailable" without one); the
// desktop process gives its own. Otherwise the account's or the helper key's error.
[[nodiscard]] Result<ChildEnvironment> mcp_child_env();

}  // namespace tavrin::mcp
