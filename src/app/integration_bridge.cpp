#include "app/integration_bridge.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/diag.hpp"
#include "accounts/ui_locale.hpp"
#include "analytics/analytics.hpp"
#include "core/files.hpp"
#include "database/app/secret_store.hpp"
#include "integrations/bridge_server.hpp"
#include "integrations/managed/service.hpp"
#include "local_tls/local_tls.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class ManagedToolBackend final : public integrations::IntegrationToolBackend {
 public:
  explicit ManagedToolBackend(std::shared_ptr<integrations::managed::ManagedIntegrationService> service)
      : service_(std::move(service)) {}

  Task<Result<ordered_json>> connection_summaries() override { co_return co_await service_->list_connections(); }
  Task<Result<ordered_json>> connection_tools(std::string connection_id) override {
    co_return co_await unknown_or_unavailable(std::move(connection_id));
  }
  Task<Result<ordered_json>> call_connection_tool(std::string connection_id, std::string, json) override {
    co_return co_await unknown_or_unavailable(std::move(connection_id));
  }

 private:
  // The service runs no connection operation yet: an id it does not hold is unknown, a saved one cannot
  // be reached.
  Task<Result<ordered_json>> unknown_or_unavailable(std::string connection_id) {
    TAVRIN_CO_ASSIGN_OR_RETURN(nlohmann::ordered_json listed, co_await service_->list_connections());
    for (const auto& summary : listed) {
      if (summary.value("id", std::string()) == connection_id) {
        co_return fail("Integration connection operations are not available in this Tavrin build yet.");
      }
    }
    co_return fail("Unknown integration connection");
  }

  std::shared_ptr<integrations::managed::ManagedIntegrationService> service_;
};

class ManagedConnection final : public integrations::ProtectedConnection {
 public:
  ManagedConnection(std::string provider_id, std::string label)
      : provider_id_(std::move(provider_id)), label_(std::move(label)) {}
  std::string provider_id() const override { return provider_id_; }
  std::string label() const override { return label_; }
  // The service keeps no generation of its own yet: the first one, never changing.
  std::optional<std::uint64_t> generation() const override { return 0; }
  Task<void> generation_changed(std::uint64_t) const override {
    AsyncEvent never;
    (void)co_await never.wait();
  }
  void clear_tool_cache() override {}

 private:
  std::string provider_id_;
  std::string label_;
};

class ManagedProtectedConnections final : public integrations::ProtectedConnections {
 public:
  explicit ManagedProtectedConnections(std::shared_ptr<integrations::managed::ManagedIntegrationService> service)
      : service_(std::move(service)), tools_(managed_tool_backend(service_)) {}

  Result<std::shared_ptr<integrations::ProtectedConnection>> lookup(std::string_view connection_id) override {
    std::lock_guard lock(mutex_);
    auto found = summaries_.find(connection_id);
    if (found == summaries_.end()) return fail("Unknown integration connection");
    return found->second;
  }
  Task<Result<ordered_json>> list_tools(std::string connection_id) override {
    co_return co_await tools_->connection_tools(std::move(connection_id));
  }
  Task<Result<ordered_json>> call_tool(std::string connection_id, std::string tool, ordered_json arguments) override {
    co_return co_await tools_->call_connection_tool(std::move(connection_id), std::move(tool),
                                                    json::parse(arguments.dump()));
  }
  // The saved connections as the service lists them now.
  Task<Status> refresh() {
    TAVRIN_CO_ASSIGN_OR_RETURN(ordered_json listed, co_await service_->list_connections());
    std::map<std::string, std::shared_ptr<integrations::ProtectedConnection>, std::less<>> summaries;
    for (const auto& summary : listed) {
      summaries.emplace(summary.value("id", std::string()),
                        std::make_shared<ManagedConnection>(summary.value("provider_id", std::string()),
                                                            summary.value("label", std::string())));
    }
    std::lock_guard lock(mutex_);
    summaries_ = std::move(summaries);
    co_return Status{};
  }

 private:
  std::shared_ptr<integrations::managed::ManagedIntegrationService> service_;
  std::shared_ptr<integrations::IntegrationToolBackend> tools_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<integrations::ProtectedConnection>, std::less<>> summaries_;  // by mutex_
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
    if (text && json::accept(*text) && json::parse(*text).contains("router_key")) {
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

integrations::ProtectedFlowServices protected_flow_services(const platform::framework::AppHandle& app) {
  auto database = database::app::handed_over_app_database();
  std::optional<database::app::AppDatabase> records_database;
  if (database) records_database = std::move(*database);
  return integrations::ProtectedFlowServices{
      .connections = std::make_shared<ManagedProtectedConnections>(
          app.state<integrations::managed::ManagedIntegrationService>()),
      .approvals = app.state<integrations::PendingApprovals>(),
      .records = {.database = std::move(records_database),
                  .clock = shared_real_clock(),
                  .events = [](std::string name, json properties) {
                    analytics::capture_or_buffer_analytics_event(std::move(name), std::move(properties));
                  }},
      .translate = [](std::string_view english) {
        return accounts::translate_for_locale(accounts::effective_ui_locale(), english);
      },
      .clock = shared_real_clock(),
  };
}

codex::turn::ProtectedActionRunner protected_action_runner(platform::framework::AppHandle app) {
  return [app](codex::turn::ProtectedCallContext context, codex::turn::RerodArguments arguments)
             -> Task<Result<json>> {
    integrations::ProtectedFlowServices services = protected_flow_services(app);
    auto connections = std::static_pointer_cast<ManagedProtectedConnections>(services.connections);
    TAVRIN_CO_RETURN_IF_ERROR(co_await connections->refresh());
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
  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppSecretStore store, co_await database::app::open_secrets_database());
  std::shared_ptr<integrations::IntegrationToolBackend> backend =
      managed_tool_backend(app.state<integrations::managed::ManagedIntegrationService>());
  integrations::IntegrationBridgeServices services{
      .run_tool = [backend](std::string name, json arguments) -> Task<Result<ordered_json>> {
        co_return co_await integrations::run_integrations_tool(*backend, std::move(name), std::move(arguments));
      },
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
