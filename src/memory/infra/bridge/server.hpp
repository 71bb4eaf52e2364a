// The memory bridge: the loopback HTTPS API through which the agent's memory tools reach the memory
// stores. Every route sits behind the signed-request check, which admits only requests sealed under the
// bridge's shared secret; the health check alone is open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "database/app/secret_store.hpp"
#include "ipc/ipc_http.hpp"
#include "local_tls/transport.hpp"
#include "mcp_memory/bridge_client.hpp"
#include "memory/infra/backfill.hpp"
#include "memory/infra/bridge/time_windows.hpp"
#include "memory/infra/embedder.hpp"
#include "memory/infra/folders.hpp"
#include "memory/radar/todos/effects.hpp"

namespace tavrin::memory {
struct MemoryRuntime;
}

namespace tavrin::memory::infra::bridge {

inline constexpr std::string_view kBridgeCell = "memory-bridge";
inline constexpr std::string_view kBridgeSecretKey = "memory.bridge";

// One pass of the memory sync, as the sync route reports it.
using SyncPass = std::function<Task<SyncReport>()>;

// What every route reads; built once per start and shared (read-only) by all requests.
struct BridgeState {
  database::vault::Db db;
  database::DatabaseHandle timeline;
  VaultHandle vault;  // its application hears of the page and to-do changes
  // The vault's folder as the memory folder holds it: the handle's root is resolved through a link, and
  // the vaults beside it are found from this one.
  std::filesystem::path vault_folder;
  std::optional<Embedder> embedder;
  std::filesystem::path raw_log_dir;  // <vault root>/raw/logs
  SyncPass sync;                      // the runtime's sync pass
  TimeSource time = system_time_source();
  // Where the Radar to-do changes' analytics events go; empty: none.
  radar::todos::AnalyticsSink analytics = {};
};

// The bridge state of a running memory runtime: its handles, the resolved embedder and the sync pass;
// the vault's and the to-dos' events go to `app`, and the to-dos' analytics to its sink.
[[nodiscard]] Task<std::shared_ptr<const BridgeState>> bridge_state_for(
    const MemoryRuntime& runtime, std::optional<platform::framework::AppHandle> app);

// The key made from the secret (64 hexadecimal characters), an empty replay store with a randomly seeded
// hash, and its lock. Errors of parse_ipc_key: "Invalid IPC secret", "Invalid IPC key".
[[nodiscard]] Result<std::shared_ptr<ipc::SignedRequestState>> new_signed_request_state(std::string_view secret);

// GET /healthz, the one route without the check: 200 {"ok":true,"service":"tavrin-memory-bridge"}.
Task<HttpResponse> bridge_health(const HttpRequest& request);

// The bridge's route table (/healthz and the routes under /v1/memory/) without the check.
ipc::ExactRoutes memory_routes(std::shared_ptr<const BridgeState> state);

// The route table wrapped whole in the signed-request check under `secret`; fails with the secret's error
// when it does not parse.
[[nodiscard]] Result<local_tls::LocalService> build_memory_router(std::shared_ptr<const BridgeState> state,
                                                                 std::string_view secret);
[[nodiscard]] Result<local_tls::LocalService> build_memory_router(std::string_view secret);

struct RunningBridge {
  mcp_memory::MemoryBridge credentials;
  TaskHandle serving;  // aborted at shutdown
};

// Makes a fresh secret, binds 127.0.0.1 on a port the system picks, stores the credentials under
// "memory.bridge" in `secrets`, then serves in a task of its own on `executor`. Reports on the status cell
// "memory-bridge".
[[nodiscard]] Task<Result<RunningBridge>> start_memory_bridge(Executor executor, std::shared_ptr<const BridgeState> state,
                                                              const database::app::SecretStore& secrets);
// The same with the secret store of the app database `database` answers, over bridge_state_for.
[[nodiscard]] Task<Result<RunningBridge>> start_memory_bridge(Executor executor, const MemoryRuntime& runtime,
                                                              std::optional<platform::framework::AppHandle> app,
                                                              database::app::AppDatabaseSource database);

}  // namespace tavrin::memory::infra::bridge
