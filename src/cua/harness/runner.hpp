// The conversation side of the in-process model harness: a transcript of chat messages, one model turn
// that must end in a tool call (three attempts, back-off 1 s then 2 s for retryable failures), a forced
// named tool whose rejected arguments are fed back to the model, elision of old tool results past a
// 48000-token budget, and fitting a long text into a budget.
//
//   HarnessTranscript t = new_transcript("synthesis", system_prompt);
//   auto call = co_await request_tool_call(harness, t, tools, "required");
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/harness/transport.hpp"

namespace tavrin::cua {

struct HarnessTranscript {
  std::string label;
  std::vector<nlohmann::json> messages;  // the first is the system message
  std::optional<std::string> reasoning_effort;
};

struct HarnessToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;
};

inline constexpr std::uint64_t kTranscriptTokenBudget = 48000;

HarnessTranscript new_transcript(std::string label, std::string system_prompt);

// 1 s doubled per attempt (capped at 16 s), ±10 % from the clock's nanoseconds: base + base × j / 1000
// with j = ns % 201 − 100.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, std::int64_t wall_clock_nanos);
// Waits backoff_delay(attempt, the harness clock's wall time) through the harness's sleep.
Task<void> wait_before_retry(const HarnessServices& harness, std::uint32_t attempt);

// How a tool-call loop reaches a model and waits between retryable failures: the harness's road, or an
// agent's own (the synthesis agent's services).
struct ToolCallRoad {
  std::function<Task<std::expected<nlohmann::json, HarnessCompletionError>>(nlohmann::json body, std::string label)>
      send;
  std::function<Task<void>(std::uint32_t attempt)> wait;
  // Where the transcript's elisions are recorded; none: dropped.
  std::shared_ptr<DebugLogWriter> debug_log{};
};
ToolCallRoad harness_tool_call_road(const HarnessServices& harness);

// One model turn that must call some tool (`tool_choice` as sent, e.g. "required"): old tool results are
// elided past the budget first; up to 3 attempts; the assistant message, reduced to its first call, is
// appended on success. The errors are the last failure's text.
Task<Result<HarnessToolCall>> request_tool_call(const ToolCallRoad& road, HarnessTranscript& transcript,
                                                const std::vector<nlohmann::json>& tools, std::string tool_choice);
Task<Result<HarnessToolCall>> request_tool_call(const HarnessServices& harness, HarnessTranscript& transcript,
                                                const std::vector<nlohmann::json>& tools, std::string tool_choice);
// The forced tool `tool_name` for at most `max_attempts` attempts: the validator's accepted value, or the
// last error ("no attempts made" with no attempt). A rejection's text is shown to the model, which is
// asked to call the tool again.
using ToolCallValidator = std::function<Result<nlohmann::json>(const nlohmann::json& message)>;
Task<Result<nlohmann::json>> request_named_tool_call(const ToolCallRoad& road, HarnessTranscript& transcript,
                                                     const std::vector<nlohmann::json>& tools, std::string tool_name,
                                                     std::uint32_t max_attempts, ToolCallValidator validator);
Task<Result<nlohmann::json>> request_named_tool_call(const HarnessServices& harness, HarnessTranscript& transcript,
                                                     const std::vector<nlohmann::json>& tools, std::string tool_name,
                                                     std::uint32_t max_attempts, ToolCallValidator validator);
nlohmann::json build_tool_call_request(const HarnessTranscript& transcript, const std::vector<nlohmann::json>& tools,
                                       std::string_view tool_name);
// (call id, the message with only its first tool call), or none without tool calls.
std::optional<std::pair<std::string, nlohmann::json>> first_tool_call(const nlohmann::json& message);
// A tool call's `arguments` text as JSON; none when it is not JSON or nests past the parse limit (a model's
// text is outside input, and a value nested deeply enough overflows the stack of whoever copies it next).
std::optional<nlohmann::json> parse_tool_arguments(std::string_view text);
// Records what it cut in `log` (none: nowhere).
void elide_old_tool_results(HarnessTranscript& transcript, const std::shared_ptr<DebugLogWriter>& log);
std::uint64_t estimate_message_tokens(const std::vector<nlohmann::json>& messages);
std::string fit_text_to_budget(std::string_view text, std::uint64_t budget, std::string_view label);
std::optional<std::vector<nlohmann::json>> take_rows_argument(nlohmann::json arguments);

}  // namespace tavrin::cua
