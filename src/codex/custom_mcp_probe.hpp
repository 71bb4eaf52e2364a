// A saved server handed to the MCP client's connection test: its settings as the test reads them, with
// the rules of this library's placeholders, inherited variables and HTTP client.
//
//   ProbeResult result = co_await mcp::client::probe_custom_mcp_server(probe_server(server, values), timings, self);
#pragma once

#include "codex/custom_mcp.hpp"
#include "mcp/client/server_setup.hpp"

namespace tavrin::codex {

// Placeholders expand from `values`; nothing is expanded yet.
mcp::client::ProbeServer probe_server(const CustomMcpServer& server, PlaceholderValues values);

}  // namespace tavrin::codex
