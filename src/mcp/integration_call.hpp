// The integration tools' side of a tool call: `integrations.list`, `integrations.schema` and
// `integrations.call` run in the desktop process, reached through its integration bridge (HTTPS on
// 127.0.0.1 that trusts only the bridge's own authority, with request and reply bodies sealed under the
// bridge key from the `integrations.bridge` descriptor). A call abandoned or failed once its request may
// have left is cancelled on the bridge in the background.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.hpp"
#include "integrations/bridge_protocol.hpp"
#include "mcp/server_bridge_drain.hpp"
#include "mcp/tool_types.hpp"

namespace tavrin::database::app {
class AppDatabase;
class SecretStore;
}

namespace tavrin::mcp {

inline constexpr std::size_t kBridgeRequestLimit = integrations::kBridgeRequestLimit;
inline constexpr std::size_t kBridgeReplyBodyLimit = integrations::bridge_ciphertext_limit(integrations::kBridgeReplyLimit);

// One integration tool call on the secret store of `database` (without one: "could not open the app
// database: " and its error). The cancel of a call abandoned on its way goes into `tasks` (none: it is
// not awaited by anyone).
Task<ToolOutcome> call_integration_bridge(std::string name, nlohmann::json arguments,
                                          Result<database::app::AppDatabase> database,
                                          std::shared_ptr<BridgeBackgroundTasks> tasks);
// The same with the secret store given.
Task<ToolOutcome> call_integration_bridge(std::string name, nlohmann::json arguments,
                                          const database::app::SecretStore& store,
                                          std::shared_ptr<BridgeBackgroundTasks> tasks);

}  // namespace tavrin::mcp
