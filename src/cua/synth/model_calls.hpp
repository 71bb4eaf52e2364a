// The model calls of the synthesis agent: one turn that must end in some tool call, and the checked call
// of one forced tool whose rejected arguments go back to the model. Both reach the model only through
// the transport of the synthesis services (the harness's `send_harness_completion` in the program, a
// scripted one in tests), and wait between retryable failures through the services' sleep.
//
//   SynthesisServices services = default_synthesis_services();
//   auto intent = co_await call_tool_checked(services, transcript, {workflow_intent_tool()}, "workflow_intent", 3, read);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/harness/runner.hpp"
#include "cua/harness/transport.hpp"

namespace tavrin::cua {

struct SynthesisServices {
  // One chat-completion request body under a task name → the assistant message, or a failure with its
  // retry flag.
  std::function<Task<std::expected<nlohmann::json, HarnessCompletionError>>(nlohmann::json body, std::string label)>
      complete;
  // The wait between attempts.
  std::function<Task<void>(std::chrono::milliseconds)> sleep;
  // The wall clock: the recorded-at time and the back-off jitter.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  // Reads a file the user opened during the recording (on a blocking worker) under the file-read rules;
  // the error text when it cannot.
  std::function<Task<Result<std::string>>(std::string path)> read_opened_file;
  // Where the segments and the agentic turns are recorded; none: dropped.
  std::shared_ptr<DebugLogWriter> debug_log{};
};

// The program's: completions through `harness`, real waits and clock, opened files read from the folders
// the assistant may read.
SynthesisServices default_synthesis_services(HarnessServices harness = real_harness_services());

// Appends {"role": "user", "content": text}.
void append_user_message(HarnessTranscript& transcript, std::string text);
HarnessTranscript push_user_message(HarnessTranscript transcript, std::string text);
// Appends {"role": "tool", "tool_call_id": id, "content": text}.
void push_tool_result(HarnessTranscript& transcript, std::string call_id, std::string text);

// The arguments of the reply's first tool call parsed as JSON; an empty object when missing or not JSON.
nlohmann::json tool_call_arguments(const nlohmann::json& message);

// One model turn that must call some tool (`tool_choice` as sent, e.g. "required"): old tool results are
// elided past the budget first; up to 3 attempts; the assistant message, reduced to its first call, is
// appended on success.
Task<Result<HarnessToolCall>> request_tool_call(const SynthesisServices& services, HarnessTranscript& transcript,
                                               std::vector<nlohmann::json> tools, std::string tool_choice);

// Reads an assistant reply: the accepted value, or the rejection sent back to the model.
template <class T>
using AnswerReader = std::function<Result<T>(const nlohmann::json& reply)>;

// The forced tool `tool` for at most `attempts` attempts; the reader's accepted value or the last error
// ("no attempts made" with no attempt); an error's `what()` is the text sent back to the model.
Task<Result<nlohmann::json>> call_tool_checked_json(const SynthesisServices& services, HarnessTranscript& transcript,
                                                    std::vector<nlohmann::json> tools, std::string tool,
                                                    std::uint32_t attempts, AnswerReader<nlohmann::json> reader);

template <class T>
Task<Result<T>> call_tool_checked(const SynthesisServices& services, HarnessTranscript& transcript,
                                  std::vector<nlohmann::json> tools, std::string tool, std::uint32_t attempts,
                                  AnswerReader<T> reader) {
  std::optional<T> accepted;
  AnswerReader<nlohmann::json> wrapped = [&](const nlohmann::json& reply) -> Result<nlohmann::json> {
    auto read = reader(reply);
    if (!read) return fail(std::move(read.error()));
    accepted = std::move(*read);
    return nlohmann::json(nullptr);
  };
  auto calling = call_tool_checked_json(services, transcript, tools, std::move(tool), attempts, std::move(wrapped));
  auto done = co_await std::move(calling);
  if (!done) co_return fail(std::move(done.error()));
  co_return std::move(*accepted);
}

}  // namespace tavrin::cua
