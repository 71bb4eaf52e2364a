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

// The first tool description whose `name` is the text `name`; none when `tools` is no array or lists none.
const nlohmann::ordered_json* find_tool_by_name(const nlohmann::ordered_json& tools, std::string_view name);
// Whether the tools' schemas (a missing one counts as `null`) add up to at most kInlineSchemaBudget bytes.
bool schemas_fit_budget(const nlohmann::ordered_json& tools);
// Whether a tool result (`isError` true) reports input the provider refused, judged by its text: access,
// limit and server faults, and any mention of a token, never count.
bool is_input_validation_failure(const nlohmann::ordered_json& result);

// Any other name: "Unknown integration operation".
[[nodiscard]] Task<Result<nlohmann::ordered_json>> run_integrations_tool(IntegrationToolBackend& backend, std::string name,
                                                                 nlohmann::json arguments);

}  // namespace tavrin::integrations
