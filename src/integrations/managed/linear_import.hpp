// The Linear issues assigned to the connected user, read through a saved Linear connection's
// `list_issues` tool page by page, as Radar's external task records: all of them, or one failure text
// (Radar then keeps what it had).
//
//   auto tasks = co_await import_linear_connection(service, connection_id);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::integrations::managed {

class ManagedIntegrationService;

// One issue as an external task record; none without a text `uuid` or `id`, or without a text `title`.
std::optional<nlohmann::json> import_linear_issue(const nlohmann::json& issue, std::string_view connection_id,
                                                  std::uint64_t now_millis);

// At most 100 pages of 100 issues, each through the connection's operation path.
[[nodiscard]] Task<Result<std::vector<nlohmann::json>>> import_linear_connection(ManagedIntegrationService& service,
                                                                           std::string connection_id);

// One Linear tool call on the connection, its reply read with parse_linear_tool_result. The call runs
// under the service's own operation limit; a `deadline` only drops it (code "timeout") when it passes,
// so a caller's shorter wait never marks the connection as failing.
[[nodiscard]] Task<Result<nlohmann::json>> call_linear_connection_tool(
    ManagedIntegrationService& service, std::string connection_id, std::string tool, nlohmann::json arguments,
    std::optional<std::chrono::milliseconds> deadline);

}  // namespace tavrin::integrations::managed
