// The desktop's integration bridge and protected actions on the managed integration service of this
// process: the bridge started at set-up (its descriptor also written to the test hooks file when one is
// asked for), and the `rerod_call` flow with its pending approvals.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "codex/turn/protected_tools.hpp"
#include "integrations/bridge_server.hpp"
#include "integrations/bridge_tools.hpp"
#include "integrations/protected_flow.hpp"

namespace tavrin::platform::framework {
class AppHandle;
}

namespace tavrin::integrations::managed {
class ManagedIntegrationService;
}

namespace tavrin::app {

// The integrations tools' work on the managed integration service.
std::shared_ptr<integrations::IntegrationToolBackend> managed_tool_backend(
    std::shared_ptr<integrations::managed::ManagedIntegrationService> service);

// What the bridge runs for one call: the managed service is started first (records an earlier run left open
// closed, saved connections loaded), so a failed start is the call's answer, before the tool's own checks.
integrations::BridgeToolRunner managed_bridge_tool_runner(
    std::shared_ptr<integrations::managed::ManagedIntegrationService> service);

// The protected-action flow's view of the managed service's connections: lookups, fresh listings, and
// calls whose checks run as the operation's gate just before the send.
std::shared_ptr<integrations::ProtectedConnections> managed_protected_connections(
    std::shared_ptr<integrations::managed::ManagedIntegrationService> service);

// The protected-action flow's record on this process: the managed service's connections, the pending
// approvals in the app's state, the app database kept with it, analytics and the interface locale.
integrations::ProtectedFlowServices protected_flow_services(const platform::framework::AppHandle& app);

// The `rerod_call` body the agent runtime's turns are given.
codex::turn::ProtectedActionRunner protected_action_runner(platform::framework::AppHandle app);

// Starts the bridge and keeps it in the app's state for the rest of the process; the error is the
// start's text.
[[nodiscard]] Task<Status> start_desktop_integration_bridge(platform::framework::AppHandle app);

}  // namespace tavrin::app
