#include "mcp/server_mode.hpp"

#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "mcp/protocol.hpp"

namespace tavrin::mcp {

namespace {

// Until the tool catalogue and its call path are part of the build, the server lists no tools and refuses
// every call by name.
ServerServices default_server_services() {
  ServerServices services;
  services.build_tool_catalog = [] { return std::vector<ToolDefinition>{}; };
  services.serve_tool_call = [](nlohmann::json params, CancellationSignal) -> Task<ToolOutcome> {
    const std::string name =
        params.contains("name") && params["name"].is_string() ? params["name"].get<std::string>() : std::string();
    return [](std::string tool) -> Task<ToolOutcome> {
      co_return std::unexpected("Unknown tool: " + tool);
    }(name);
  };
  services.is_read_only_tool = [](std::string_view) { return false; };
  services.tool_result_content = [](const nlohmann::json&) { return std::optional<nlohmann::json>(); };
  return services;
}

}  // namespace

boost::asio::awaitable<void> run_mcp_server_mode() {
  const Executor executor = co_await boost::asio::this_coro::executor;
  co_await run_mcp_server(default_server_services(), open_stdin_reader(executor), open_stdout_writer(executor));
}

boost::asio::awaitable<Status> run_custom_mcp_relay(std::string /*server_name*/) {
  co_return fail("the custom MCP relay is not available in this build yet", "unavailable");
}

}  // namespace tavrin::mcp
