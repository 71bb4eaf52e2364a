// The ChatGPT account backend's answers in the shapes the program's callers speak: each Responses event of
// a streamed answer becomes at most one chat-completions chunk (with the usage it carries and whether the
// answer is finished), and the final `response` object of a stream becomes one BackendCompletion.
//
//   CodexEventOutcome outcome = parse_codex_events(event);
//   if (outcome.chunk) write("data: " + outcome.chunk->dump() + "\n\n");
//   if (outcome.final) write("data: [DONE]\n\n");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "models/providers/completion_backend.hpp"

namespace tavrin::models::routing::codex {

inline constexpr std::string_view kProviderFailure = "the model provider reported a failure";

using UsagePair = std::pair<std::uint64_t, std::uint64_t>;  // input tokens, output tokens

struct CodexEventOutcome {
  std::optional<UsagePair> usage;
  std::optional<nlohmann::json> chunk;
  bool final = false;
};

// The first string of response.error.message, error.message and message, else kProviderFailure.
std::string_view provider_failure_message(const nlohmann::json& event);

nlohmann::json chat_content_chunk(std::string_view text);
nlohmann::json chat_tool_call_start_chunk(std::uint64_t index, std::string_view call_id, std::string_view name);
// The event's `output_index` when it is an unsigned integer, else 0.
std::uint64_t codex_output_index(const nlohmann::json& event);
// Present only when `input_tokens` is an unsigned integer; output 0 unless `output_tokens` is one.
std::optional<UsagePair> codex_usage_pair(const nlohmann::json& usage);
bool has_function_call_item(const nlohmann::json& output);
// Chat-completions tool calls of the "function_call" items, in order; none when there is none.
std::optional<nlohmann::json> codex_tool_calls(const nlohmann::json& output);

CodexEventOutcome parse_codex_events(const nlohmann::json& event);

// A BackendCompletion uses the shared Completion record.
using BackendCompletion = providers::Completion;
BackendCompletion codex_completion_from_response(const nlohmann::json& response, std::string_view requested_model);

}  // namespace tavrin::models::routing::codex
