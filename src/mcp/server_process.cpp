#include "mcp/server_process.hpp"

#include <utility>

namespace tavrin::mcp {

Task<Result<platform::OwnedProcessTree>> start_server_process(ServerProcess server) {
  platform::ProcessOptions options{.program = std::move(server.program), .args = std::move(server.args)};
  options.env = std::move(server.env);
  if (server.cwd) options.cwd = std::move(*server.cwd);
  options.stdin_mode = options.stdout_mode = server.stdio;
  options.stderr_mode = platform::Stdio::null;
  const platform::ProcessGuard guard = server.guard;
  auto start = [options, guard] { return platform::spawn_guarded_in_job(options, guard); };
  auto tree = co_await run_blocking(std::move(start));
  co_return std::move(tree);
}

}  // namespace tavrin::mcp
