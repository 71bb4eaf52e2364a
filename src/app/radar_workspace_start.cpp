#include "app/radar_workspace_start.hpp"

#include "integrations/managed/service.hpp"
#include "memory/radar/todos/effects.hpp"

namespace tavrin::app {

using memory::radar::workspace::RadarWorkspace;
using memory::radar::workspace::RadarWorkspaceLocks;

void register_radar_workspace(const platform::framework::AppHandle& app) {
  if (!app.try_state<RadarWorkspaceLocks>()) app.manage(std::make_shared<RadarWorkspaceLocks>());
}

Result<RadarWorkspace> program_radar_workspace(const platform::framework::AppHandle& app) {
  auto locks = app.try_state<RadarWorkspaceLocks>();
  if (!locks) return fail("Radar workspace is not available");
  return RadarWorkspace{
      .app_database = [app] { return database::app::app_database_of(app); },
      .managed = [app]() -> Result<std::shared_ptr<integrations::managed::ManagedIntegrationService>> {
        auto service = app.try_state<integrations::managed::ManagedIntegrationService>();
        if (!service) return fail("Managed integrations are not available");
        return service;
      },
      .todos_changed = [app](std::uint32_t added, std::uint32_t updated) {
        memory::radar::todos::emit_todos_changed(app, added, updated);
      },
      .analytics = memory::radar::todos::process_analytics_sink(),
      .lock = locks->lock,
      .import_gate = locks->import_gate,
  };
}

}  // namespace tavrin::app
