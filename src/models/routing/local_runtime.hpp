// Bringing the model plumbing up and down, and reporting it: the routing start (the routing server, the
// runtime upgrade when asked, then the embedding, chat and speech servers one after the other), the
// speech server's restart, the routing shutdown, and the status records of the routing server, the local
// servers and the installed runtime and models.
#pragma once

#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/chat_models.hpp"
#include "models/routing/mod.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::models::routing {

// What the routing start runs; the defaults are the real routines, tests put fakes in.
struct RoutingStartSteps {
  std::function<Task<Status>(SharedRoutingState)> start_router;
  std::function<Task<Status>(platform::framework::AppHandle, bool require_binary)> ensure_runtime;
};
RoutingStartSteps default_routing_start_steps();

// Fails only while the sidecar spawn gate is blocked; every other failure is logged and skipped.
[[nodiscard]] Task<Status> run_routing_start(platform::framework::AppHandle app, bool check_runtime,
                                             RoutingStartSteps steps = default_routing_start_steps());
[[nodiscard]] Task<Status> start_routing(platform::framework::AppHandle app);
[[nodiscard]] Task<Status> restart_routing_after_install(platform::framework::AppHandle app);
// The start-up's background task: start_routing, its failure on standard error.
Task<void> routing_cold_start(platform::framework::AppHandle app);
// (Re)starts the speech server with the current configuration and keeps the outcome in `last_asr_error`.
[[nodiscard]] Task<Status> restart_asr_server(SharedRoutingState state);

// The one stop path of the model plumbing (the stop command, the main window's close, the exit): takes
// out the routing task (aborted and joined) and the three servers (each stopped through its supervisor,
// after the lock is released), then the server a chat or embedding start under way stored meanwhile, and
// clears the current chat model; the first failure is returned after all were stopped.
[[nodiscard]] Task<Status> shutdown_routing(SharedRoutingState state);
// The same on the application's registered state, when there is one; the outcome is discarded.
Task<void> shutdown_routing_task(platform::framework::AppHandle app);

// {"running","port","healthy","last_router_start_error","chat_llama","chat_state","embed_llama",
//  "embed_state","chat_model_served","embed_model_served"} in that order.
Task<nlohmann::ordered_json> routing_status(SharedRoutingState state);
// The managed runtime present and its receipt naming `runtime_digest`.
bool runtime_ready(std::string_view runtime_digest);
// {"installed","runtime_present","runtime_on_disk","chat_model_present","mmproj_present",
//  "embed_model_present","runtime_version","chat_model_id","embed_model_id"} for `model`, the runtime
// checked against `runtime_digest`.
nlohmann::ordered_json local_runtime_status(const LocalModelSpec& model,
                                            std::string_view runtime_digest = pinned_runtime_archive_digest());

}  // namespace tavrin::models::routing
