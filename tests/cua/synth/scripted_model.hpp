// A scripted model for the synthesis agent: each request takes the next scripted answer (a tool call,
// a reply without one, or a failure with its retry flag) and is kept for the test to read; an empty
// script fails every request as unreachable. Waits are counted, never slept.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cua/recording_draft/recorded_action.hpp"
#include "cua/synth/model_calls.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::cua::test {

struct SentRequest {
  nlohmann::json body;
  std::string label;
  // The tool the request forced, or "required".
  std::string forced() const {
    const auto& choice = body.at("tool_choice");
    return choice.is_string() ? choice.get<std::string>() : choice["function"]["name"].get<std::string>();
  }
  const nlohmann::json& last_message() const { return body.at("messages").back(); }
};

using ScriptedAnswer = std::variant<nlohmann::json, HarnessCompletionError>;

inline nlohmann::json tool_call(const std::string& name, const nlohmann::json& arguments, const std::string& id = "call-1") {
  return nlohmann::json{{"role", "assistant"},
                        {"tool_calls", nlohmann::json::array({{{"id", id},
                                                               {"type", "function"},
                                                               {"function", {{"name", name}, {"arguments", arguments.dump()}}}}})}};
}
inline HarnessCompletionError unreachable(bool retryable = false) {
  return HarnessCompletionError{"cloud transport: connection refused", retryable};
}

struct ScriptedModel {
  std::deque<ScriptedAnswer> script;
  std::vector<SentRequest> sent;
  std::vector<std::chrono::milliseconds> waits;

  SynthesisServices services() {
    SynthesisServices s;
    s.complete = [this](nlohmann::json body, std::string label) -> Task<std::expected<nlohmann::json, HarnessCompletionError>> {
      sent.push_back({std::move(body), std::move(label)});
      if (script.empty()) co_return std::unexpected(unreachable());
      ScriptedAnswer next = std::move(script.front());
      script.pop_front();
      if (auto* error = std::get_if<HarnessCompletionError>(&next)) co_return std::unexpected(*error);
      co_return std::get<nlohmann::json>(std::move(next));
    };
    s.sleep = [this](std::chrono::milliseconds delay) -> Task<void> {
      waits.push_back(delay);
      co_return;
    };
    s.clock = std::make_shared<tavrin::test::ManualClock>(tavrin::test::ManualClock::at_unix_seconds(1'700'000'000));
    s.read_opened_file = [](std::string path) -> Task<Result<std::string>> {
      co_return fail("could not read file '" + path + "'");
    };
    return s;
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& r : sent) out.push_back(r.label);
    return out;
  }
};

inline RecordedAction action(std::string app, std::string type) {
  RecordedAction a;
  a.app = std::move(app);
  a.action_type = std::move(type);
  return a;
}
inline RecordedAction typed(std::string app, std::string text, std::string label = "Text") {
  RecordedAction a = action(std::move(app), "type");
  a.typed_text = std::move(text);
  a.element_role = "TextField";
  a.element_label = std::move(label);
  return a;
}
inline RecordedAction clicked(std::string app, std::string label, std::string role = "Button") {
  RecordedAction a = action(std::move(app), "click");
  a.element_role = std::move(role);
  a.element_label = std::move(label);
  return a;
}
inline RecordedAction pressed(std::string app, std::string key) {
  RecordedAction a = action(std::move(app), "key_press");
  a.key_name = std::move(key);
  return a;
}

}  // namespace tavrin::cua::test
