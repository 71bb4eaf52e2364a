// The starters of the three on-device llama.cpp servers (chat, embedding, speech). Each decides whether
// its server is wanted and possible, builds its command line, launches it under a supervisor and keeps
// the handle in the routing state. None waits for the server to answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/asr/config.hpp"
#include "models/chat_models.hpp"
#include "models/routing/mod.hpp"

namespace tavrin::models::install {
class InstallState;
}

namespace tavrin::models::routing {

// The model-specific arguments of each role, before the launcher adds its own.
std::vector<std::string> chat_server_args(const std::filesystem::path& model, const std::optional<std::filesystem::path>& mmproj);
std::vector<std::string> embed_server_args(const std::filesystem::path& model);
std::vector<std::string> asr_server_args(const std::filesystem::path& model, const std::filesystem::path& mmproj);

// Nothing when the server runs (or was started, or is not wanted), else the failure; the outcome is
// also kept in `last_chat_error`. One chat start at a time.
[[nodiscard]] Task<Status> start_chat_server(SharedRoutingState state);
// The same for the embedding model, kept in `last_embed_error`. One embedding start at a time.
[[nodiscard]] Task<Status> start_embed_server(SharedRoutingState state);
// Starts the speech server when wanted (forced, a dictation running, or Voice Input on) with the
// dedicated source; holds the routing state's lock through the launch. Its outcome is the caller's to keep.
[[nodiscard]] Task<Status> start_asr_server(SharedRoutingState state, asr::AsrConfig config, bool force);

// Stores the On-device AI switch; switching it off also clears the last chat start error and stops the
// chat server (the other servers keep running), after any chat start under way. Switching it on starts
// nothing. Failures are those of writing the switch, and leave the chat server as it was.
[[nodiscard]] Task<Status> set_local_chat_enabled(SharedRoutingState state, bool enabled);

// One GET through the local client, bounded by `limit`: "/health" over HTTPS, or "/api/version" for a
// plain-HTTP endpoint. 2xx is up, 503 loading, anything else down.
Task<asr::LocalServerState> probe_local_server(LocalServerPort endpoint, std::chrono::milliseconds limit);

// With the routing state locked, for the runtime swap: empties the slot and answers whether its server
// was running (stopped through its supervisor). Failures ("inspect outdated llama-server: ...", "stop
// outdated llama-server: ...") leave the slot as it was.
[[nodiscard]] Task<Result<bool>> stop_outdated_server(std::optional<ServerProcess>& slot);

// Gives the installer of `installs` the real stops and starts of the local servers; run once at start-up.
void register_local_server_control(install::InstallState& installs);

}  // namespace tavrin::models::routing
