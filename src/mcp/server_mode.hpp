// The helper process modes of MCP: the server the agent runtime starts (`mcp`) and the relay to a saved
// user-defined MCP server (`custom-mcp <name>`). Both run on the runtime the process entry built and rely
// on the helper account context being set first.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace tavrin::mcp {

// Serves MCP over standard input and output until the client closes or the server shuts down.
boost::asio::awaitable<void> run_mcp_server_mode();

// Relays MCP between standard streams and the named saved server until one side ends.
boost::asio::awaitable<Status> run_custom_mcp_relay(std::string server_name);

}  // namespace tavrin::mcp
