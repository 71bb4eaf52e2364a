#include "cua/synth/model_calls.hpp"

#include "core/files.hpp"
#include "core/text.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

constexpr std::size_t kOpenedFileCap = std::size_t{25} << 20;

Task<void> wait_backoff(const SynthesisServices& services, std::uint32_t attempt) {
  const auto now = services.now ? services.now() : std::chrono::system_clock::now();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const auto delay = backoff_delay(attempt, nanos);
  if (services.sleep) {
    auto sleeping = services.sleep(delay);
    co_await std::move(sleeping);
    co_return;
  }
  auto sleeping = sleep_for(delay);
  co_await std::move(sleeping);
}

Task<std::expected<json, HarnessCompletionError>> send(const SynthesisServices& services, json body,
                                                       std::string label) {
  // Without a transport of its own a run takes the program's one road to a model.
  const auto complete = services.complete ? services.complete : default_synthesis_services().complete;
  auto sending = complete(std::move(body), std::move(label));
  co_return co_await std::move(sending);
}

}  // namespace

SynthesisServices default_synthesis_services(HarnessServices harness) {
  SynthesisServices services;
  // The task keeps a reference to the captured record: the callers hold the function until it is done.
  services.complete = [harness = std::move(harness)](json body, std::string label) {
    return send_harness_completion(harness, std::move(body), std::move(label));
  };
  services.sleep = [](std::chrono::milliseconds delay) -> Task<void> {
    auto sleeping = sleep_for(delay);
    co_await std::move(sleeping);
  };
  services.now = [] { return std::chrono::system_clock::now(); };
  services.read_opened_file = [](std::string path) -> Task<Result<std::string>> {
    auto work = [path] { return read_file(path, kOpenedFileCap); };
    auto read = co_await run_blocking(std::move(work));
    if (!read) co_return fail("could not read file '" + path + "': " + read.error().what());
    co_return std::move(*read);
  };
  return services;
}

void append_user_message(HarnessTranscript& transcript, std::string text) {
  transcript.messages.push_back(json{{"content", std::move(text)}, {"role", "user"}});
}

HarnessTranscript push_user_message(HarnessTranscript transcript, std::string text) {
  append_user_message(transcript, std::move(text));
  return transcript;
}

void push_tool_result(HarnessTranscript& transcript, std::string call_id, std::string text) {
  transcript.messages.push_back(json{{"content", std::move(text)}, {"role", "tool"}, {"tool_call_id", std::move(call_id)}});
}

json tool_call_arguments(const json& message) {
  if (!message.is_object()) return json::object();
  auto calls = message.find("tool_calls");
  if (calls == message.end() || !calls->is_array() || calls->empty()) return json::object();
  const json& first = (*calls)[0];
  if (!first.is_object()) return json::object();
  auto function = first.find("function");
  if (function == first.end() || !function->is_object()) return json::object();
  auto arguments = function->find("arguments");
  if (arguments == function->end() || !arguments->is_string()) return json::object();
  return parse_tool_arguments(arguments->get_ref<const std::string&>()).value_or(json::object());
}

Task<Result<HarnessToolCall>> request_tool_call(const SynthesisServices& services, HarnessTranscript& transcript,
                                               std::vector<json> tools, std::string tool_choice) {
  elide_old_tool_results(transcript);
  json body{{"messages", transcript.messages}, {"tools", tools}, {"tool_choice", tool_choice}};
  if (transcript.reasoning_effort) body["reasoning"] = json{{"effort", *transcript.reasoning_effort}};
  std::string last_error = "no attempts made";
  for (std::uint32_t attempt = 0; attempt < 3; ++attempt) {
    auto sending = send(services, body, transcript.label);
    auto reply = co_await std::move(sending);
    if (!reply) {
      last_error = reply.error().message;
      if (!reply.error().retryable) co_return fail(std::move(last_error));
      if (attempt == 2) break;
      auto waiting = wait_backoff(services, attempt);
      co_await std::move(waiting);
      continue;
    }
    auto call = first_tool_call(*reply);
    if (!call) {
      last_error = "response carried no tool call";
      continue;
    }
    const json& only = call->second["tool_calls"][0];
    auto function = only.is_object() ? only.find("function") : only.end();
    if (!only.is_object() || function == only.end()) co_return fail("tool call missing function");
    std::string name;
    if (function->is_object()) {
      if (auto n = function->find("name"); n != function->end() && n->is_string()) name = n->get<std::string>();
    }
    json arguments = tool_call_arguments(call->second);
    transcript.messages.push_back(call->second);
    co_return HarnessToolCall{std::move(call->first), std::move(name), std::move(arguments)};
  }
  co_return fail(std::move(last_error));
}

Task<Result<json>> call_tool_checked_json(const SynthesisServices& services, HarnessTranscript& transcript,
                                          std::vector<json> tools, std::string tool, std::uint32_t attempts,
                                          AnswerReader<json> reader) {
  Error last_error("no attempts made");
  for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
    json body = build_tool_call_request(transcript, tools, tool);
    auto sending = send(services, std::move(body), transcript.label);
    auto reply = co_await std::move(sending);
    if (!reply) {
      last_error = Error(reply.error().message);
      if (!reply.error().retryable) co_return fail(std::move(last_error));
      if (attempt + 1 == attempts) break;
      auto waiting = wait_backoff(services, attempt);
      co_await std::move(waiting);
      continue;
    }
    auto checked = reader(*reply);
    if (checked) co_return std::move(*checked);
    if (auto call = first_tool_call(*reply)) {
      transcript.messages.push_back(call->second);
      push_tool_result(transcript, call->first,
                       "Your `" + tool + "` arguments were rejected: " + checked.error().what() + ". Call `" + tool +
                           "` again with corrected arguments.");
    }
    last_error = std::move(checked.error());
  }
  co_return fail(std::move(last_error));
}

}  // namespace tavrin::cua
