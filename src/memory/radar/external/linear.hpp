// Radar's road to Linear: the saved managed connections as Radar reads them, and one Linear tool called
// on a connection with its reply read as one JSON value. The managed integration service is built after
// this library, so start-up hands its connections over behind this interface.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::memory::radar::external {

class LinearConnections {
 public:
  virtual ~LinearConnections() = default;
  // Every saved connection's view ({"id", "provider_id", "access_mode", "status", ...}), in the service's
  // order; none when the connections cannot be loaded.
  [[nodiscard]] virtual Task<std::vector<nlohmann::json>> views() = 0;
  // The connection's tool descriptions, or the listing's failure text.
  [[nodiscard]] virtual Task<Result<std::vector<nlohmann::json>>> tools(std::string connection_id) = 0;
  // The tool's answer read from its reply, or a failure text (among them "Linear rejected the request.
  // Check the connection in Integrations." and "Linear returned an unsupported response. Existing tasks
  // were kept."). With a deadline, a call still running then is dropped and fails with code "timeout".
  [[nodiscard]] virtual Task<Result<nlohmann::json>> call(std::string connection_id, std::string tool,
                                                          nlohmann::json arguments,
                                                          std::optional<std::chrono::milliseconds> deadline) = 0;
  // Every issue assigned to the user as an external task record, page by page, or the failure text.
  [[nodiscard]] virtual Task<Result<std::vector<nlohmann::json>>> import_issues(std::string connection_id) = 0;
};

[[nodiscard]] Task<Result<nlohmann::json>> call_linear_tool(LinearConnections& linear, std::string connection_id,
                                                            std::string tool, nlohmann::json arguments,
                                                            std::optional<std::chrono::milliseconds> deadline = {});

// A view of `connection_id` whose provider is Linear and whose status is "ready".
[[nodiscard]] Task<bool> linear_connection_ready(LinearConnections& linear, std::string connection_id);

}  // namespace tavrin::memory::radar::external
