// The Linear issues assigned to the connected user, read through a saved Linear connection's
// `list_issues` tool page by page, as Radar's external task records: all of them, or one failure text
// (Radar then keeps what it had).
//
//   auto tasks = co_await import_linear_connection(service, connection_id);
#pragma once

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

}  // namespace tavrin::integrations::managed
