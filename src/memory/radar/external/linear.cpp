#include "memory/radar/external/linear.hpp"

namespace tavrin::memory::radar::external {

using nlohmann::json;

Task<Result<json>> call_linear_tool(LinearConnections& linear, std::string connection_id, std::string tool,
                                    json arguments, std::optional<std::chrono::milliseconds> deadline) {
  auto calling = linear.call(std::move(connection_id), std::move(tool), std::move(arguments), deadline);
  Result<json> reply = co_await std::move(calling);
  co_return reply;
}

Task<bool> linear_connection_ready(LinearConnections& linear, std::string connection_id) {
  const std::vector<json> views = co_await linear.views();
  for (const json& view : views) {
    if (view.value("id", std::string()) == connection_id && view.value("provider_id", std::string()) == "linear" &&
        view.value("status", std::string()) == "ready") {
      co_return true;
    }
  }
  co_return false;
}

}  // namespace tavrin::memory::radar::external
