#include "cua/synth/model_calls.hpp"

#include "core/files.hpp"
#include "cua/ocr/vision.hpp"
#include "core/text.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

Task<void> wait_backoff(const SynthesisServices& services, std::uint32_t attempt) {
  const auto now = services.clock->system_now();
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

// Without a transport of its own a run takes the program's one road to a model. The record is copied
// into the road: a caller's services need not outlive the first suspension.
ToolCallRoad synthesis_road(const SynthesisServices& services) {
  return ToolCallRoad{
      .send = services.complete ? services.complete : default_synthesis_services().complete,
      .wait = [services](std::uint32_t attempt) { return wait_backoff(services, attempt); },
      .debug_log = services.debug_log,
  };
}

}  // namespace

SynthesisServices default_synthesis_services(HarnessServices harness) {
  SynthesisServices services;
  services.debug_log = harness.debug_log;
  // The task keeps a reference to the captured record: the callers hold the function until it is done.
  services.complete = [harness = std::move(harness)](json body, std::string label) {
    return send_harness_completion(harness, std::move(body), std::move(label));
  };
  services.sleep = [](std::chrono::milliseconds delay) -> Task<void> {
    auto sleeping = sleep_for(delay);
    co_await std::move(sleeping);
  };
  // A file the user opened is read under the file-read rules: only inside the folders the assistant may
  // read, never a credential, at most 25 MB.
  services.read_opened_file = [](std::string path) -> Task<Result<std::string>> {
    co_return co_await ocr::read_allowed_user_file(std::move(path));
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
  const ToolCallRoad road = synthesis_road(services);
  auto requesting = cua::request_tool_call(road, transcript, tools, std::move(tool_choice));
  co_return co_await std::move(requesting);
}

Task<Result<json>> call_tool_checked_json(const SynthesisServices& services, HarnessTranscript& transcript,
                                          std::vector<json> tools, std::string tool, std::uint32_t attempts,
                                          AnswerReader<json> reader) {
  const ToolCallRoad road = synthesis_road(services);
  auto requesting = request_named_tool_call(road, transcript, tools, std::move(tool), attempts, std::move(reader));
  co_return co_await std::move(requesting);
}

}  // namespace tavrin::cua
