// Chat completions on the on-device chat server (llama.cpp over loopback HTTPS): the raw send that the
// relay streams through, and one whole non-streamed completion.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "models/providers/chat_wire.hpp"
#include "models/providers/completion_backend.hpp"

namespace tavrin::models::routing::backends {

using providers::BackendError;
using providers::BackendResult;
using providers::ChatCompletionResult;
using providers::LocalChatEndpoint;

// POST <base>/v1/chat/completions; answers once the status and headers are in (the body is the caller's).
Task<Result<HttpBodyStream>> send_local_completion(const LocalChatEndpoint& endpoint, const nlohmann::json& messages,
                                                   const std::optional<nlohmann::json>& tools, bool stream,
                                                   const nlohmann::json& extra);

// Always non-streamed. Failures: "local complete request" (no reply), "local complete parse" (a 2xx body
// that is not JSON), or the status with "<code>: <message>" of the server's error. The messages, tools and
// extra members are read while the task runs: the caller awaits it at once.
Task<BackendResult<ChatCompletionResult>> local_complete(LocalChatEndpoint endpoint, const nlohmann::json& messages,
                                                         const std::optional<nlohmann::json>& tools,
                                                         const nlohmann::json& extra);

}  // namespace tavrin::models::routing::backends
