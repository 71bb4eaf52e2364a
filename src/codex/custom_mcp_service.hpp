// The desktop's operations on the saved custom MCP servers: listing with block reasons, saving (add,
// replace in place, rename), deleting and trying a server. Each change holds the change lock from load
// to save, then asks the agent runtime to reload its MCP servers.
//
//   auto warnings = co_await upsert_custom_mcp_server(default_custom_server_services(app, database), server, previous);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codex/custom_mcp.hpp"
#include "codex/host_locks.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "mcp/client/probe_result.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::database::app {
class AppDatabase;
}

namespace tavrin::codex {

// The outcome of one trial connection to a server.
using McpProbeTool = mcp::client::ProbeToolSummary;
using McpProbeResult = mcp::client::ProbeResult;
// {ok, protocol_version, tools_complete, tools, warnings, error} in that order.
nlohmann::ordered_json mcp_probe_result_json(const McpProbeResult& result);

struct CustomServerServices {
  // "could not open the app database: " and the cause on failure.
  std::function<Task<Result<std::shared_ptr<const database::app::SecretStore>>>()> open_store;
  std::function<Task<PlaceholderValues>()> load_env_values;
  std::function<Task<Status>()> reload;
  std::function<Task<McpProbeResult>(CustomMcpServer)> probe;
  // The program's lock over changes of the list; none: every change fails with kHostLocksMissingText.
  std::shared_ptr<CodexHostLocks> locks;
};
// The secret store of `database` (its error when there is none), the reload of the agent runtime running in
// `app`, the client probe and the locks `app` manages.
CustomServerServices default_custom_server_services(platform::framework::AppHandle app,
                                                    const Result<database::app::AppDatabase>& database);

[[nodiscard]] Task<Result<nlohmann::ordered_json>> list_custom_mcp_servers(CustomServerServices services);
// The warnings (an empty array when the reload succeeded).
[[nodiscard]] Task<Result<nlohmann::ordered_json>> upsert_custom_mcp_server(CustomServerServices services,
                                                                            CustomMcpServer server,
                                                                            std::optional<std::string> previous_name);
[[nodiscard]] Task<Status> delete_custom_mcp_server(CustomServerServices services, std::string name);
[[nodiscard]] Task<nlohmann::ordered_json> test_custom_mcp_server(CustomServerServices services, CustomMcpServer server);

}  // namespace tavrin::codex
