// The helper process mode of MCP: the server the agent runtime starts (`mcp`). It runs on the runtime the
// process entry built and relies on the helper account context being set first.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "mcp/tool_env.hpp"

namespace tavrin::mcp {

// Serves MCP over standard input and output until the client closes or the server shuts down; the tools
// run with `env`.
boost::asio::awaitable<void> run_mcp_server_mode(ToolEnv env);

}  // namespace tavrin::mcp
