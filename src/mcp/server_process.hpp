// Starting a stdio MCP server's process: the probe talks to it over pipes, the relay hands it its own
// standard input and output. Either way a guard of its own ends the server's whole tree, descendants in
// other groups or sessions included, once the tree is dropped or this process dies.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/process.hpp"
#include "platform/process_guard.hpp"
#include "platform/process_tree.hpp"

namespace tavrin::mcp {

struct ServerProcess {
  std::string program = {};
  std::vector<std::string> args = {};
  // Exactly these variables.
  std::map<std::string, std::string> env = {};
  std::optional<std::string> cwd = {};
  // The server's standard input and output; what it writes to standard error is dropped.
  platform::Stdio stdio = platform::Stdio::pipe;
  platform::ProcessGuard guard = {};
};

// Starts the server on a blocking thread and answers once the guard has started it, or with the start's
// failure.
[[nodiscard]] Task<Result<platform::OwnedProcessTree>> start_server_process(ServerProcess server);

}  // namespace tavrin::mcp
