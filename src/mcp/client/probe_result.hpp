// What one connection test of a user-defined MCP server found: whether it connected, the protocol version
// agreed, the tools it listed, the warnings and the error, as the settings page shows them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrin::mcp::client {

struct ProbeToolSummary {
  std::string name;
  std::optional<std::string> description;
};

struct ProbeResult {
  bool ok = false;
  std::optional<std::string> protocol_version = {};
  bool tools_complete = false;
  std::vector<ProbeToolSummary> tools = {};
  std::vector<std::string> warnings = {};
  std::optional<std::string> error = {};
};

}  // namespace tavrin::mcp::client
