// The starters of the three on-device llama.cpp servers (chat, embedding, speech). Each decides whether
// its server is wanted and possible, builds its command line, launches it under a supervisor and keeps
// the handle in the routing state. None waits for the server to answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/asr/config.hpp"
#include "models/chat_models.hpp"
#include "models/routing/mod.hpp"

namespace tavrin::models::routing {

// The model-specific arguments of each role, before the launcher adds its own.
std::vector<std::string> chat_server_args(const std::filesystem::path& model, const std::optional<std::filesystem::path>& mmproj);
std::vector<std::string> embed_server_args(const std::filesystem::path& model);
std::vector<std::string> asr_server_args(const std::filesystem::path& model, const std::filesystem::path& mmproj);

// Nothing when the server runs (or was started, or is not wanted), else the failure; the outcome is
// also kept in `last_chat_error`. One chat start at a time.
[[nodiscard]] Task<Status> start_chat_server(SharedRoutingState state);
// The same for the embedding model, kept in `last_embed_error`; its callers test the slot first.
[[nodiscard]] Task<Status> start_embed_server(SharedRoutingState state);
// Starts the speech server when wanted (forced, a dictation running, or Voice Input on) with the
// dedicated source; holds the routing state's lock through the launch. Its outcome is the caller's to keep.
[[nodiscard]] Task<Status> start_asr_server(SharedRoutingState state, asr::AsrConfig config, bool force);

}  // namespace tavrin::models::routing
