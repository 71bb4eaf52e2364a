#include "codex/custom_mcp_service.hpp"

#include <nlohmann/json.hpp>

#include "codex/bootstrap.hpp"
#include "codex/custom_mcp_rules.hpp"
#include "database/app/secret_store.hpp"

namespace tavrin::codex {

namespace {
namespace custom_mcp_service_impl {

using nlohmann::ordered_json;
using Store = std::shared_ptr<const database::app::SecretStore>;

// A connection test runs with the program's timings and its own path as the guard: the desktop's command
// puts it in here.
Task<McpProbeResult> unavailable_probe(CustomMcpServer /*server*/) {
  co_return McpProbeResult{.error = std::string("command_unavailable")};
}

Result<Store> store_over(const Result<database::app::AppDatabase>& database) {
  if (!database) return fail("could not open the app database: " + database.error().what());
  return std::make_shared<const database::app::AppSecretStore>(*database);
}

Task<Result<Store>> ready_store(Result<Store> store) { co_return store; }

// Without a store nothing is filled in.
Task<PlaceholderValues> stored_env_values(Result<Store> store) {
  if (!store) co_return PlaceholderValues{};
  co_return co_await load_secret_env_values(**store);
}

}  // namespace custom_mcp_service_impl
}  // namespace

using namespace custom_mcp_service_impl;

ordered_json mcp_probe_result_json(const McpProbeResult& result) {
  ordered_json out = ordered_json::object();
  out["ok"] = result.ok;
  out["protocol_version"] = result.protocol_version ? ordered_json(*result.protocol_version) : ordered_json(nullptr);
  out["tools_complete"] = result.tools_complete;
  out["tools"] = ordered_json::array();
  for (const auto& tool : result.tools) {
    ordered_json item = ordered_json::object();
    item["name"] = tool.name;
    item["description"] = tool.description ? ordered_json(*tool.description) : ordered_json(nullptr);
    out["tools"].push_back(std::move(item));
  }
  out["warnings"] = result.warnings;
  out["error"] = result.error ? ordered_json(*result.error) : ordered_json(nullptr);
  return out;
}

CustomServerServices default_custom_server_services(platform::framework::AppHandle app,
                                                    const Result<database::app::AppDatabase>& database) {
  const Result<Store> store = store_over(database);
  CustomServerServices services;
  services.open_store = [store] { return ready_store(store); };
  services.load_env_values = [store] { return stored_env_values(store); };
  services.reload = [app] { return reload_codex_mcp_servers(app); };
  services.probe = unavailable_probe;
  services.locks = app.try_state<CodexHostLocks>();
  return services;
}

Task<Result<ordered_json>> list_custom_mcp_servers(CustomServerServices services) {
  std::vector<CustomMcpServer> servers;
  {
    auto store = co_await services.open_store();
    if (!store) co_return std::unexpected(store.error());
    auto loaded = co_await load_custom_mcp_servers(**store);
    if (!loaded) co_return std::unexpected(loaded.error());
    servers = std::move(*loaded);
  }
  const PlaceholderValues values = co_await services.load_env_values();
  ordered_json out = ordered_json::array();
  for (const auto& server : servers) {
    out.push_back(custom_mcp_server_view_json(server, custom_server_block_reason(server, values)));
  }
  co_return out;
}

Task<Result<ordered_json>> upsert_custom_mcp_server(CustomServerServices services, CustomMcpServer server,
                                                    std::optional<std::string> previous_name) {
  {
    auto store = co_await services.open_store();
    if (!store) co_return std::unexpected(store.error());
    if (auto refusal = validate_custom_server(server)) co_return fail(std::move(*refusal));
    // Held from load to save: a change racing this one would otherwise save over it.
    if (!services.locks) co_return fail(std::string(kHostLocksMissingText));
    AsyncMutex::Lock change = co_await services.locks->custom_servers_change.lock();
    auto servers = co_await load_custom_mcp_servers(**store);
    if (!servers) co_return std::unexpected(servers.error());
    const std::string target = previous_name.value_or(server.name);
    auto named = [&](const std::string& name) {
      return std::find_if(servers->begin(), servers->end(), [&](const CustomMcpServer& s) { return s.name == name; });
    };
    if (server.name != target && named(server.name) != servers->end()) {
      co_return fail("A server named '" + server.name + "' already exists");
    }
    if (auto existing = named(target); existing != servers->end()) {
      *existing = std::move(server);
    } else {
      servers->push_back(std::move(server));
    }
    if (Status saved = co_await save_custom_mcp_servers(**store, *servers); !saved) co_return std::unexpected(saved.error());
  }
  ordered_json warnings = ordered_json::array();
  if (Status reloaded = co_await services.reload(); !reloaded) {
    warnings.push_back("The server was saved, but existing conversations could not reload their tools: " +
                       reloaded.error().what());
  }
  co_return warnings;
}

Task<Status> delete_custom_mcp_server(CustomServerServices services, std::string name) {
  {
    auto store = co_await services.open_store();
    if (!store) co_return std::unexpected(store.error());
    if (!services.locks) co_return fail(std::string(kHostLocksMissingText));
    AsyncMutex::Lock change = co_await services.locks->custom_servers_change.lock();
    auto servers = co_await load_custom_mcp_servers(**store);
    if (!servers) co_return std::unexpected(servers.error());
    const auto removed = std::erase_if(*servers, [&](const CustomMcpServer& s) { return s.name == name; });
    if (removed > 0) {
      if (Status saved = co_await save_custom_mcp_servers(**store, *servers); !saved) co_return saved;
    }
  }
  if (Status reloaded = co_await services.reload(); !reloaded) {
    co_return fail("The server was deleted, but existing conversations could not reload their tools: " +
                   reloaded.error().what());
  }
  co_return Status{};
}

Task<ordered_json> test_custom_mcp_server(CustomServerServices services, CustomMcpServer server) {
  co_return mcp_probe_result_json(co_await services.probe(std::move(server)));
}

}  // namespace tavrin::codex
