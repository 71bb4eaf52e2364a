// Starting one app-server generation under its guard and following it: the launch with its router CA bundle
// and environment, the JSON-RPC handshake, the watcher that proves through the generation receipt that the
// runtime's tree is gone, and the stop operations other subsystems call.
//
//   auto handle = co_await spawn_app_server(state);        // the handshake is done
//   nlohmann::json params = ...;
//   co_await app_server_request(*handle->client, "thread/start", std::move(params));
//   Status stopped = co_await stop_codex_runtime(state);   // every started generation confirmed gone
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "codex/state.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {

// The generation's PEM bundle that the runtime trusts: the router's CA, then "\n" and the bytes of the file
// named by CODEX_CA_CERTIFICATE (else SSL_CERT_FILE) when this process has one.
[[nodiscard]] Result<std::string> build_router_ca_bundle(std::string_view router_ca_pem);

// Launches a new generation and completes the handshake. The caller keeps the handle (the slot) and stops it
// with shutdown_app_server. A launch abandoned before it returns stops the runtime it started.
Task<Result<AppServerHandle>> spawn_app_server(std::shared_ptr<CodexRuntimeState> state);

// The one shared connection to the runtime: prepares the runtime once per process (install, managed home),
// then hands out the open client, or launches a new app-server after the crash backoff.
Task<Result<std::shared_ptr<AppServerClient>>> codex_runtime_client(std::shared_ptr<CodexRuntimeState> state);
Task<Status> prepare_codex_runtime(std::shared_ptr<CodexRuntimeState> state);
// Ready for a turn: prepared once, then the routing server that the runtime sends every model request to
// (the caller's step, as the routing state lives with the application; empty: none), then the connection.
Task<Result<std::shared_ptr<AppServerClient>>> ensure_codex_runtime(std::shared_ptr<CodexRuntimeState> state,
                                                                    std::function<Task<Status>()> ensure_routing_server);
Task<Result<std::shared_ptr<AppServerClient>>> connect_app_server(std::shared_ptr<CodexRuntimeState> state);
// The open connection of the runtime that runs now; none when none runs (nothing is launched).
Task<std::shared_ptr<AppServerClient>> running_app_server_client(std::shared_ptr<CodexRuntimeState> state);

// Sends the handle's stop signal and waits for its watcher's result.
Task<Status> shutdown_app_server(AppServerHandle& handle);

// Stops the current runtime and cancels every run; succeeds once every generation started so far is
// confirmed gone.
Task<Status> stop_codex_runtime(std::shared_ptr<CodexRuntimeState> state);
// The program's exit: stop_codex_runtime, with a failure written to standard error as "codex runtime cleanup
// remains uncertain: <error>"; the exit goes on either way.
Task<void> stop_codex_runtime_at_exit(std::shared_ptr<CodexRuntimeState> state);
// Stops the runtime only if it is that generation, and cancels only its runs.
Task<Status> stop_runtime_generation(std::shared_ptr<CodexRuntimeState> state, std::string generation);
// Whether the generation's runtime is confirmed gone; changes nothing.
[[nodiscard]] Result<bool> check_runtime_cleanup(const CodexRuntimeState& state, std::string_view generation);

}  // namespace tavrin::codex
