// The one-time copy of the MCP servers the messaging channels' YAML configuration declares into the
// saved custom servers. A settings marker records that it ran, so the YAML is read once per database.
//
//   auto added = co_await import_channel_config_servers(db);   // 0 once done before
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/custom_mcp.hpp"
#include "codex/host_locks.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database::app {
class AppDatabase;
}

namespace tavrin::codex {

inline constexpr std::string_view kChannelConfigSecret = "channels.config";
inline constexpr std::string_view kChannelImportMarker = "mcp.imported_from_ostrel";

// The servers under the top-level `mcp_servers` mapping, sorted by name, one per name (its last
// declaration); an empty list for text that does not parse or declares none. The reserved names are never returned.
std::vector<CustomMcpServer> parse_channel_config_servers(std::string_view yaml_text);

struct ChannelImportSources {
  std::function<Task<Result<std::optional<std::string>>>()> read_marker;
  std::function<Task<Status>()> write_marker;
  std::shared_ptr<const database::app::SecretStore> store;
  // The program's lock over changes of the server list; none: the merge fails with kHostLocksMissingText.
  std::shared_ptr<CodexHostLocks> locks;
};

// The number of servers appended (stored names are never replaced). The marker is written before the
// merge, so a failing load or save is not retried at the next start.
[[nodiscard]] Task<Result<int>> import_channel_config_servers(ChannelImportSources sources);
[[nodiscard]] Task<Result<int>> import_channel_config_servers(database::app::AppDatabase db,
                                                             std::shared_ptr<CodexHostLocks> locks);

// The start-up task: the import on `database` under `locks` (its error logged when there is none), logged
// to standard error, then `then` (the agent home's preparation) whatever the import did.
[[nodiscard]] Task<void> run_startup_server_import(Result<database::app::AppDatabase> database,
                                                   std::shared_ptr<CodexHostLocks> locks,
                                                   std::function<Task<void>()> then);

}  // namespace tavrin::codex
