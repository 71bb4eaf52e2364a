#include "memory/infra/bridge/server.hpp"

#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "local_tls/local_tls.hpp"
#include "memory/infra/bridge/capture_routes.hpp"
#include "memory/infra/bridge/digest_routes.hpp"
#include "memory/infra/bridge/log_routes.hpp"
#include "memory/infra/bridge/page_routes.hpp"
#include "memory/infra/bridge/radar_routes.hpp"
#include "memory/infra/runtime.hpp"
#include "memory/infra/state.hpp"
#include "memory/vault/raw_log.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::memory::infra::bridge {


Task<std::shared_ptr<const BridgeState>> bridge_state_for(const MemoryRuntime& runtime,
                                                          std::optional<platform::framework::AppHandle> app) {
  radar::todos::AnalyticsSink analytics = app ? radar::todos::app_analytics_sink(*app) : radar::todos::AnalyticsSink();
  VaultHandle vault = runtime.vault_handle(std::move(app));
  std::optional<Embedder> embedder = co_await load_embedder(runtime.db, runtime.model_road.providers);
  const std::filesystem::path root = runtime.root;
  // The pass resolves the saved configuration itself, as the timer's does: the embedder above is the one of
  // the bridge's start, and after a re-index its vectors would fill the new table as if of the new model.
  SyncPass sync = [passes = runtime.state->sync_passes, db = runtime.db, root, providers = runtime.model_road.providers] {
    return run_memory_sync(passes, db, root,
                           SyncOptions{.embedder = std::nullopt, .timings = {}, .providers = providers});
  };
  co_return std::make_shared<const BridgeState>(BridgeState{
      .db = runtime.db,
      .timeline = runtime.timeline,
      .vault = std::move(vault),
      .vault_folder = root,
      .embedder = std::move(embedder),
      .raw_log_dir = raw_logs_dir(root),
      .sync = std::move(sync),
      .analytics = std::move(analytics),
  });
}

Result<std::shared_ptr<ipc::SignedRequestState>> new_signed_request_state(std::string_view secret) {
  TAVRIN_ASSIGN_OR_RETURN(IpcKey key, parse_ipc_key(secret));
  return std::make_shared<ipc::SignedRequestState>(std::move(key));
}

Task<HttpResponse> bridge_health(const HttpRequest&) {
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["service"] = "tavrin-memory-bridge";
  co_return HttpResponse::json(200, body);
}

ipc::ExactRoutes memory_routes(std::shared_ptr<const BridgeState> state) {
  ipc::ExactRoutes routes;
  routes.add("GET", "/healthz", bridge_health);
  add_log_routes(routes, state);
  add_digest_routes(routes, state);
  add_page_routes(routes, state);
  add_capture_routes(routes, state);
  add_radar_routes(routes, state);
  return routes;
}

Result<local_tls::LocalService> build_memory_router(std::shared_ptr<const BridgeState> state,
                                                    std::string_view secret) {
  TAVRIN_ASSIGN_OR_RETURN(std::shared_ptr<ipc::SignedRequestState> admission, new_signed_request_state(secret));
  return ipc::signed_local_service(std::move(admission), memory_routes(std::move(state)).handler());
}

Task<Result<RunningBridge>> start_memory_bridge(Executor executor, std::shared_ptr<const BridgeState> state,
                                                const database::app::SecretStore& secrets) {
  status::record_status_heartbeat(kBridgeCell);
  const std::string secret = random_hex_token(32);
  TAVRIN_CO_ASSIGN_OR_RETURN(local_tls::LocalService service, build_memory_router(std::move(state), secret));

  Result<local_tls::LoopbackListener> listener = local_tls::bind_loopback_listener(0);
  if (!listener) {
    status::record_status_error(kBridgeCell, listener.error().what());
    co_return fail("bind bridge: " + listener.error().what());
  }

  mcp_memory::MemoryBridge credentials{
      .version = 3,
      .port = listener->port,
      .secret = secret,
      .ca_certificate = local_tls::local_tls_material().ca.certificate_pem,
  };
  std::string record;
  try {
    nlohmann::ordered_json value;
    value["version"] = credentials.version;
    value["port"] = credentials.port;
    value["secret"] = credentials.secret;
    value["ca_certificate"] = credentials.ca_certificate;
    record = value.dump();
  } catch (const std::exception&) {
    co_return fail("Cannot encode memory bridge credentials");
  }
  std::string key(kBridgeSecretKey);
  Status stored = co_await secrets.set_secret(std::move(key), std::move(record));
  if (!stored) {
    status::record_status_error(kBridgeCell, stored.error().what());
    co_return fail(std::move(stored).error());
  }

  // A start-up detail: the log keeps it, the terminal stays quiet.
  log_line(LogLevel::info, "memory::http: ",
           "bridge listening on https://127.0.0.1:" + std::to_string(credentials.port) +
               " (encryption key length=" + std::to_string(secret.size()) + ")",
           LogReach::log_only);
  status::record_status_ok(kBridgeCell);
  TaskHandle serving = spawn_with_handle(executor,
                                         local_tls::serve_local_tls(std::move(*listener), std::move(service)),
                                         "memory bridge");
  co_return RunningBridge{std::move(credentials), std::move(serving)};
}

Task<Result<RunningBridge>> start_memory_bridge(Executor executor, const MemoryRuntime& runtime,
                                                std::optional<platform::framework::AppHandle> app,
                                                database::app::AppDatabaseSource database) {
  status::record_status_heartbeat(kBridgeCell);
  std::shared_ptr<const BridgeState> state = co_await bridge_state_for(runtime, std::move(app));
  auto secrets = database::app::secret_store_on(database::app::database_from(database));
  if (!secrets) co_return fail(std::move(secrets).error());
  co_return co_await start_memory_bridge(std::move(executor), std::move(state), *secrets);
}

}  // namespace tavrin::memory::infra::bridge
