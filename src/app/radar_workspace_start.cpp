#include "app/radar_workspace_start.hpp"

#include "integrations/managed/failures.hpp"
#include "integrations/managed/linear_import.hpp"
#include "integrations/managed/service.hpp"
#include "memory/radar/external/linear.hpp"
#include "memory/radar/todos/effects.hpp"

namespace tavrin::app {

using memory::radar::workspace::RadarWorkspace;
using memory::radar::workspace::RadarWorkspaceLocks;
using nlohmann::json;

namespace {

namespace managed = integrations::managed;

// Radar's Linear road over the program's managed integration service: each call one provider operation
// of the saved connection, under its lock and the service's operation limit.
class ManagedLinearConnections final : public memory::radar::external::LinearConnections {
 public:
  explicit ManagedLinearConnections(std::shared_ptr<managed::ManagedIntegrationService> service)
      : service_(std::move(service)) {}

  Task<std::vector<json>> views() override {
    std::vector<json> out;
    auto listed = co_await service_->list_connections();
    if (!listed) co_return out;
    for (const auto& view : *listed) out.push_back(json::parse(view.dump()));
    co_return out;
  }
  Task<Result<std::vector<json>>> tools(std::string connection_id) override {
    auto listing = service_->list_connection_tools(std::move(connection_id));
    co_return co_await std::move(listing);
  }
  Task<Result<json>> call(std::string connection_id, std::string tool, json arguments,
                          std::optional<std::chrono::milliseconds> deadline) override {
    auto calling = managed::call_linear_connection_tool(*service_, std::move(connection_id), std::move(tool),
                                                        std::move(arguments), deadline);
    co_return co_await std::move(calling);
  }
  Task<Result<std::vector<json>>> import_issues(std::string connection_id) override {
    auto importing = managed::import_linear_connection(*service_, std::move(connection_id));
    co_return co_await std::move(importing);
  }

 private:
  std::shared_ptr<managed::ManagedIntegrationService> service_;
};

}  // namespace

void register_radar_workspace(const platform::framework::AppHandle& app) {
  app.state_or_make<RadarWorkspaceLocks>();
}

Result<RadarWorkspace> program_radar_workspace(const platform::framework::AppHandle& app) {
  auto locks = app.try_state<RadarWorkspaceLocks>();
  if (!locks) return fail("Radar workspace is not available");
  return RadarWorkspace{
      .app_database = [app] { return database::app::app_database_of(app); },
      .managed = [app]() -> Result<std::shared_ptr<memory::radar::external::LinearConnections>> {
        auto service = app.try_state<managed::ManagedIntegrationService>();
        if (!service) return fail("Managed integrations are not available");
        return std::make_shared<ManagedLinearConnections>(std::move(service));
      },
      .todos_changed = [app](std::uint32_t added, std::uint32_t updated) {
        memory::radar::todos::emit_todos_changed(app, added, updated);
      },
      .analytics = memory::radar::todos::app_analytics_sink(app),
      .lock = locks->lock,
      .import_gate = locks->import_gate,
  };
}

}  // namespace tavrin::app
