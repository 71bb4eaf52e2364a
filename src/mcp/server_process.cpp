#include "mcp/server_process.hpp"

#include <utility>

namespace tavrin::mcp {

Task<Result<platform::OwnedProcessTree>> start_server_process(ServerProcess server) {
  platform::ProcessOptions options{.program = std::move(server.program), .args = std::move(server.args)};
  options.env = std::move(server.env);
  if (server.cwd) options.cwd = std::move(*server.cwd);
  options.stdin_mode = options.stdout_mode = server.stdio;
  options.stderr_mode = platform::Stdio::null;
  auto start = [options = std::move(options), guard = std::move(server.guard)] {
    return platform::spawn_guarded_in_job(options, guard);
  };
  co_return co_await run_blocking(std::move(start));
}

}  // namespace tavrin::mcp
