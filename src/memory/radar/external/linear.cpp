#include "memory/radar/external/linear.hpp"

#include "integrations/managed/failures.hpp"
#include "integrations/managed/service.hpp"

namespace tavrin::memory::radar::external {

using nlohmann::json;

Task<Result<json>> call_linear_tool(ManagedIntegrationService& service, std::string connection_id, std::string tool,
                                    json arguments, std::optional<std::chrono::milliseconds> deadline) {
  const std::chrono::milliseconds limit = deadline ? std::min(*deadline, service.operation_limit()) : service.operation_limit();
  auto calling = service.run_connection_operation(
      std::move(connection_id),
      integrations::managed::CallToolOperation{.tool = std::move(tool), .arguments = std::move(arguments)}, limit);
  Result<json> result = fail("no answer");
  if (deadline) {
    result = co_await with_timeout(std::move(calling), *deadline);
  } else {
    result = co_await std::move(calling);
  }
  if (!result) co_return std::unexpected(std::move(result).error());
  Result<json> reply = integrations::managed::parse_linear_tool_result(*result);
  co_return reply;
}

Task<std::vector<json>> list_connection_views(ManagedIntegrationService& service) {
  std::vector<json> views;
  auto listed = co_await service.list_connections();
  if (!listed) co_return views;
  for (const auto& view : *listed) views.push_back(json::parse(view.dump()));
  co_return views;
}

Task<bool> linear_connection_ready(ManagedIntegrationService& service, std::string connection_id) {
  const std::vector<json> views = co_await list_connection_views(service);
  for (const json& view : views) {
    if (view.value("id", std::string()) == connection_id && view.value("provider_id", std::string()) == "linear" &&
        view.value("status", std::string()) == "ready") {
      co_return true;
    }
  }
  co_return false;
}

}  // namespace tavrin::memory::radar::external
