// Radar's road to Linear: one tool of a saved Linear connection called through the managed integration
// service, its reply read as one JSON value; and the saved connections as Radar reads them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::integrations::managed {
class ManagedIntegrationService;
}

namespace tavrin::memory::radar::external {

using integrations::managed::ManagedIntegrationService;

// The tool's answer, or its failure text (among them "Linear rejected the request. Check the connection
// in Integrations." and "Linear returned an unsupported response. Existing tasks were kept."). With a
// `deadline`, a call still running then is dropped and fails with code "timeout".
[[nodiscard]] Task<Result<nlohmann::json>> call_linear_tool(ManagedIntegrationService& service,
                                                            std::string connection_id, std::string tool,
                                                            nlohmann::json arguments,
                                                            std::optional<std::chrono::milliseconds> deadline = {});

// Every saved connection's view ({"id", "provider_id", "access_mode", "status", ...}); none when the
// connections cannot be loaded.
[[nodiscard]] Task<std::vector<nlohmann::json>> list_connection_views(ManagedIntegrationService& service);

// A view of `connection_id` whose provider is Linear and whose status is "ready".
[[nodiscard]] Task<bool> linear_connection_ready(ManagedIntegrationService& service, std::string connection_id);

}  // namespace tavrin::memory::radar::external
