#include "app/integration_bridge.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/diag.hpp"
#include "app/tray.hpp"
#include "accounts/ui_locale.hpp"
#include "analytics/hand_over.hpp"
#include "core/json.hpp"
#include "core/files.hpp"
#include "database/app/secret_store.hpp"
#include "integrations/bridge_server.hpp"
#include "integrations/managed/service.hpp"
#include "local_tls/local_tls.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {

namespace {

namespace managed = integrations::managed;
using managed::ManagedIntegrationService;
using nlohmann::json;
using nlohmann::ordered_json;

ordered_json ordered(const json& value) { return ordered_json::parse(value.dump()); }

class ManagedToolBackend final : public integrations::IntegrationToolBackend {
 public:
  explicit ManagedToolBackend(std::shared_ptr<ManagedIntegrationService> service) : service_(std::move(service)) {}

  Task<Result<ordered_json>> connection_summaries() override { co_return co_await service_->list_connections(); }
  Task<Result<ordered_json>> connection_tools(std::string connection_id) override {
    TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<json> tools, co_await service_->list_connection_tools(std::move(connection_id)));
    ordered_json out = ordered_json::array();
    for (const json& tool : tools) out.push_back(ordered(tool));
    co_return out;
  }
  Task<Result<ordered_json>> call_connection_tool(std::string connection_id, std::string tool, json arguments) override {
    auto calling = service_->run_connection_operation(
        std::move(connection_id), managed::CallToolOperation{std::move(tool), std::move(arguments)},
        service_->operation_limit());
    TAVRIN_CO_ASSIGN_OR_RETURN(json result, co_await std::move(calling));
    co_return ordered(result);
  }

 private:
  std::shared_ptr<ManagedIntegrationService> service_;
};

class ManagedConnectionView final : public integrations::ProtectedConnection {
 public:
  explicit ManagedConnectionView(std::shared_ptr<managed::ManagedConnection> entry) : entry_(std::move(entry)) {}
  std::string provider_id() const override { return entry_->state().record.provider_id; }
  std::string label() const override { return entry_->state().record.label; }
  std::optional<std::uint64_t> generation() const override {
    const bool removed = entry_->with_state([](auto&, auto& flags) { return flags.removed; });
    if (removed) return std::nullopt;
    return entry_->generation.current();
  }
  Task<void> generation_changed(std::uint64_t since) const override {
    const managed::GenerationSignal::Watch watch = entry_->generation.watch();
    if (watch.start != since) co_return;
    co_await watch.changed.wait();
  }
  void clear_tool_cache() override {
    entry_->with_state([](auto&, managed::ManagedConnection::Flags& flags) { flags.cache.reset(); });
  }

 private:
  std::shared_ptr<managed::ManagedConnection> entry_;
};

class ManagedProtectedConnections final : public integrations::ProtectedConnections {
 public:
  explicit ManagedProtectedConnections(std::shared_ptr<ManagedIntegrationService> service)
      : service_(std::move(service)) {}

  Result<std::shared_ptr<integrations::ProtectedConnection>> lookup(std::string_view connection_id) override {
    TAVRIN_ASSIGN_OR_RETURN(std::shared_ptr<managed::ManagedConnection> entry,
                            service_->lookup_connection(connection_id));
    return std::make_shared<ManagedConnectionView>(std::move(entry));
  }
  Task<Result<ordered_json>> list_tools(std::string connection_id) override {
    auto listing = service_->run_connection_operation(std::move(connection_id), managed::ListToolsOperation{},
                                                      service_->operation_limit());
    TAVRIN_CO_ASSIGN_OR_RETURN(json tools, co_await std::move(listing));
    co_return ordered(tools);
  }
  Task<Result<ordered_json>> call_tool(std::string connection_id, std::string tool, ordered_json arguments,
                                       SendGate gate) override {
    managed::ProtectedSendGate send_gate;
    if (gate) {
      send_gate = [gate](const std::vector<json>& tools, std::uint64_t generation) -> Task<Status> {
        ordered_json listed = ordered_json::array();
        for (const json& tool : tools) listed.push_back(ordered(tool));
        auto checking = gate(listed, generation);
        co_return co_await std::move(checking);
      };
    }
    auto calling = service_->run_connection_operation(
        std::move(connection_id), managed::CallToolOperation{std::move(tool), json::parse(arguments.dump())},
        service_->operation_limit(), std::move(send_gate));
    TAVRIN_CO_ASSIGN_OR_RETURN(json result, co_await std::move(calling));
    co_return ordered(result);
  }

 private:
  std::shared_ptr<ManagedIntegrationService> service_;
};

// For tests and outside checks only, beside the gateway's keys. The gateway's readers take the file's
// appearance for its keys, so the member joins only a file the gateway has written (its cold start runs
// beside this one).
Task<void> write_bridge_test_hook(integrations::IntegrationBridgeDescriptor descriptor) {
  const char* path = std::getenv("TAVRIN_TEST_HOOKS_FILE");
  if (path == nullptr || *path == '\0') co_return;
  json members = json::object();
  members["integrations_bridge"] = json::parse(integrations::serialize_bridge_descriptor(descriptor));
  for (int attempt = 0; attempt < 1200; ++attempt) {
    auto text = read_state_file(std::filesystem::path(path));
    if (text && parse_json_or_discarded(*text).contains("router_key")) {
      if (auto written = merge_json_file_members(std::filesystem::path(path), members.dump()); !written) {
        stderr_line("[integrations] test hooks file not written: " + written.error().what());
      }
      co_return;
    }
    co_await sleep_for(std::chrono::milliseconds(50));
  }
  stderr_line("[integrations] test hooks file not written: the gateway never wrote it");
}

}  // namespace

std::shared_ptr<integrations::IntegrationToolBackend> managed_tool_backend(
    std::shared_ptr<integrations::managed::ManagedIntegrationService> service) {
  return std::make_shared<ManagedToolBackend>(std::move(service));
}

integrations::BridgeToolRunner managed_bridge_tool_runner(std::shared_ptr<ManagedIntegrationService> service) {
  std::shared_ptr<integrations::IntegrationToolBackend> backend = managed_tool_backend(service);
  return [service, backend](std::string name, json arguments) -> Task<Result<ordered_json>> {
    TAVRIN_CO_RETURN_IF_ERROR(co_await service->ensure_started());
    co_return co_await integrations::run_integrations_tool(*backend, std::move(name), std::move(arguments));
  };
}

std::shared_ptr<integrations::ProtectedConnections> managed_protected_connections(
    std::shared_ptr<ManagedIntegrationService> service) {
  return std::make_shared<ManagedProtectedConnections>(std::move(service));
}

integrations::ProtectedFlowServices protected_flow_services(const platform::framework::AppHandle& app) {
  auto database = database::app::app_database_of(app);
  std::optional<database::app::AppDatabase> records_database;
  if (database) records_database = std::move(*database);
  return integrations::ProtectedFlowServices{
      .connections = managed_protected_connections(app.state<ManagedIntegrationService>()),
      .approvals = app.state<integrations::PendingApprovals>(),
      .records = {.database = std::move(records_database),
                  .clock = shared_real_clock(),
                  .events = [sink = analytics::analytics_sink_of(app)](std::string name, json properties) {
                    if (sink) sink->capture(std::move(name), std::move(properties));
                  }},
      .translate = [locale = ui_locale_of(app)](std::string_view english) {
        return accounts::translate_for_locale(locale->effective(), english);
      },
      .clock = shared_real_clock(),
  };
}

codex::turn::ProtectedActionRunner protected_action_runner(platform::framework::AppHandle app) {
  return [app](codex::turn::ProtectedCallContext context, codex::turn::RerodArguments arguments)
             -> Task<Result<json>> {
    integrations::ProtectedFlowServices services = protected_flow_services(app);
    // The saved connections are loaded before the first lookup.
    if (auto service = app.try_state<ManagedIntegrationService>()) {
      TAVRIN_CO_RETURN_IF_ERROR(co_await service->ensure_started());
    }
    integrations::ProtectedRunContext run{
        .run_id = context.turn_id,
        .run_key = context.run_key,
        .call_id = context.call_id,
        .cancel = context.cancel,
        .send_chunk = [context](ordered_json chunk) {
          return codex::turn::send_protected_call_chunk(context, std::move(chunk));
        },
        .attended = context.call_approval,
    };
    Result<ordered_json> outcome = co_await integrations::run_protected_action(
        std::move(services), std::move(run), std::move(arguments.connection_id), std::move(arguments.tool),
        ordered_json::parse(arguments.arguments.dump()));
    if (!outcome) co_return fail(outcome.error().what());
    co_return json::parse(outcome->dump());
  };
}

Task<Status> start_desktop_integration_bridge(platform::framework::AppHandle app) {
  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppSecretStore store,
                             database::app::secret_store_on(database::app::app_database_of(app)));
  integrations::IntegrationBridgeServices services{
      .run_tool = managed_bridge_tool_runner(app.state<integrations::managed::ManagedIntegrationService>()),
      .secrets = std::make_shared<database::app::AppSecretStore>(std::move(store)),
      .tls = local_tls::local_tls_server_identity(),
      .ca_certificate_pem = local_tls::local_ca_pem(),
  };
  TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<integrations::IntegrationBridge> bridge,
                             co_await integrations::start_integration_bridge(app.executor(), std::move(services)));
  spawn(app.executor(), write_bridge_test_hook(bridge->descriptor()), "integration bridge test hook");
  app.manage(std::move(bridge));
  co_return Status{};
}

}  // namespace tavrin::app
