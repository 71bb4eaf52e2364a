// The agent's `integrations.list`, `integrations.schema` and `integrations.call`, run in the desktop
// process on the saved managed connections: the argument checks, the listing's shape and the schema
// size rule here, the connection work behind `IntegrationToolBackend`.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::integrations {

inline constexpr std::string_view kIntegrationsScope = "Tavrin owner connections shared across harnesses";
inline constexpr std::size_t kInlineSchemaBudget = 24576;

// What the tools need of the managed integration service.
class IntegrationToolBackend {
 public:
  virtual ~IntegrationToolBackend() = default;
  // The saved connections' summaries, in listing order.
  [[nodiscard]] virtual Task<Result<nlohmann::ordered_json>> connection_summaries() = 0;
  // The connection's tool descriptions as the provider lists them, in its order (an array).
  [[nodiscard]] virtual Task<Result<nlohmann::ordered_json>> connection_tools(std::string connection_id) = 0;
  // The provider's tool result, or the operation's failure text.
  [[nodiscard]] virtual Task<Result<nlohmann::ordered_json>> call_connection_tool(std::string connection_id, std::string tool,
                                                                          nlohmann::json arguments) = 0;
};

// Any other name: "Unknown integration operation".
[[nodiscard]] Task<Result<nlohmann::ordered_json>> run_integrations_tool(IntegrationToolBackend& backend, std::string name,
                                                                 nlohmann::json arguments);

}  // namespace tavrin::integrations
