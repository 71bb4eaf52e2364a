// One collected answer from the user's ChatGPT account: a streamed Responses request whose events are
// read under idle limits (300 s before the first chunk, 120 s between chunks) and collected into one
// BackendCompletion.
#pragma once

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "models/providers/completion_backend.hpp"
#include "models/routing/codex/events.hpp"
#include "models/routing/codex/request.hpp"

namespace tavrin::models::routing::codex {

// How long the reader waits for the next chunk. Tests shorten them; the failure texts always name the
// nominal limits.
struct CodexStreamTimings {
  std::chrono::milliseconds first_chunk{std::chrono::seconds(300)};
  std::chrono::milliseconds later_chunk{std::chrono::seconds(120)};
};

Task<providers::BackendResult<BackendCompletion>> codex_complete(CodexEndpoint endpoint, nlohmann::json messages,
                                                                 std::optional<nlohmann::json> tools,
                                                                 nlohmann::json extra, CodexStreamTimings timings = {});

}  // namespace tavrin::models::routing::codex
