#include "mcp/server_mode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "mcp/catalog.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tool_call.hpp"
#include "mcp/tool_results.hpp"

namespace tavrin::mcp {

namespace {

Task<ToolOutcome> serve_call_parameters(ToolEnv env, ListedTools listed, nlohmann::json params,
                                        CancellationSignal cancellation) {
  ToolCallRequest request;
  if (auto name = params.find("name"); name != params.end() && name->is_string()) request.name = *name;
  if (auto arguments = params.find("arguments"); arguments != params.end() && arguments->is_object()) {
    request.arguments = std::move(*arguments);
  }
  if (auto meta = params.find("_meta"); meta != params.end() && !meta->is_null()) request.meta = std::move(*meta);
  co_return co_await serve_tool_call(std::move(env), std::move(request), std::move(cancellation), std::move(listed));
}

ServerServices own_tool_services(ToolEnv env) {
  ServerServices services;
  // The catalogue reads the environment, which the mode keeps from its start: built once, it lists the tools
  // and checks each call's name without every schema being built again for every call.
  auto listed = std::make_shared<const std::vector<ToolDefinition>>(build_tool_catalog());
  services.build_tool_catalog = [listed] { return *listed; };
  services.bridge_tasks = env.bridge_tasks;
  services.serve_tool_call = [env = std::move(env), listed](nlohmann::json params, CancellationSignal cancellation) {
    return serve_call_parameters(env, listed, std::move(params), std::move(cancellation));
  };
  services.is_read_only_tool = [](std::string_view name) { return is_read_only_tool(name); };
  services.tool_result_content = [](std::string_view name, const nlohmann::json& outcome) {
    return tool_result_content(name, outcome);
  };
  return services;
}

// The status flags of a standard stream, set back once serving ended: the runtime makes the streams
// non-blocking, and those flags belong to the stream's open description, which a terminal or the parent's
// pipe shares. Left set, the shell that ran the mode would find its terminal non-blocking.
struct StreamFlags {
  int fd;
  int flags;
  explicit StreamFlags(int fd) : fd(fd), flags(::fcntl(fd, F_GETFL)) {}
  void restore() const {
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags);
  }
};

}  // namespace

boost::asio::awaitable<void> run_mcp_server_mode(ToolEnv env) {
  // A reader that went away must fail the write (and end the mode in order), not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  const StreamFlags input(STDIN_FILENO);
  const StreamFlags output(STDOUT_FILENO);
  const Executor executor = co_await boost::asio::this_coro::executor;
  co_await run_mcp_server(own_tool_services(std::move(env)), open_stdin_reader(executor), open_stdout_writer(executor));
  // The loop has stopped reading and closed its output: nothing of the mode waits on either stream now.
  input.restore();
  output.restore();
}

}  // namespace tavrin::mcp
