// What leaves the program for the user's ChatGPT account: the Responses request to its Codex backend
// (address, headers, time-out) and the conversion of a chat-completions body into a Responses body.
//
//   auto opened = co_await send_codex_chat(endpoint, messages, tools, true, extra);
//   // the answer's status is the caller's to judge; only transport failures are errors
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "models/routing/decision.hpp"

namespace tavrin::models::routing::codex {

// The target of one request to the ChatGPT account backend.
using CodexEndpoint = CodexBackend;

// The whole exchange with the backend, body included, may take this long.
inline constexpr std::chrono::seconds kCodexRequestLimit{3600};

// A message input item: {"content":[{"text":…,"type":part_type}],"role":…,"type":"message"}.
nlohmann::json responses_message_item(std::string_view role, std::string_view part_type, std::string_view text);

// The Responses body for a chat-completions body; never fails (members of the wrong kind fall back).
nlohmann::json responses_body_from_chat(const nlohmann::json& chat);

// POST <base>/responses with the account's headers; `turn_state` goes out as x-codex-turn-state.
Task<Result<HttpBodyStream>> send_codex_request(const CodexEndpoint& endpoint, const nlohmann::json& body,
                                                std::optional<std::string> turn_state);

// The same for a body already written out (the gateway keeps its caller's member order); `stream` says
// whether the body's "stream" is true.
Task<Result<HttpBodyStream>> send_codex_body(const CodexEndpoint& endpoint, std::string body, bool stream,
                                             std::optional<std::string> turn_state);

// Builds the chat body for the endpoint's model, converts it and sends it, with no turn state.
Task<Result<HttpBodyStream>> send_codex_chat(const CodexEndpoint& endpoint, const nlohmann::json& messages,
                                             const std::optional<nlohmann::json>& tools, bool stream,
                                             const nlohmann::json& extra);

// The streamed request of the chat-completions relay.
Task<Result<HttpBodyStream>> open_codex_stream(const CodexEndpoint& endpoint, const nlohmann::json& messages,
                                               const std::optional<nlohmann::json>& tools, const nlohmann::json& extra);

}  // namespace tavrin::models::routing::codex
