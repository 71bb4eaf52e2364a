#include "cua/synthesis.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "cua/workflows.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kToolName = "submit_workflow";
// What the recorded actions may take of the model's context.
constexpr std::uint64_t kActionsBudget = 24000;

constexpr std::string_view kActionTypes[] = {"launch",   "app_switch", "navigate",     "click",    "type",
                                             "key_press", "attach",    "clear_document", "read_file"};

std::expected<std::optional<std::string>, std::string> optional_text(const json& object, const char* key,
                                                                     const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(where + "`" + key + "` must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

std::string user_message(const std::vector<json>& actions, const std::string& context) {
  std::string listed;
  for (const json& action : actions) {
    if (!listed.empty()) listed.push_back('\n');
    listed += action.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  std::string message =
      "Turn the user's recorded demonstration below into a replayable workflow and submit it with "
      "submit_workflow: a short lower-case hyphenated name, a title, and the steps in order, each with its "
      "action type, the application it runs in and a one-sentence instruction.\n\n";
  message += "The user's context for this recording: ";
  message += trim_unicode_space(context).empty() ? std::string("(none)") : context;
  message += "\n\nRecorded actions (" + std::to_string(actions.size()) + "):\n";
  message += actions.empty() ? std::string("(none were captured)")
                             : fit_text_to_budget(listed, kActionsBudget, "recorded actions");
  return message;
}

}  // namespace

std::atomic<int>& synthesis_path_selector() {
  static std::atomic<int> selector{0};
  return selector;
}

json submit_workflow_tool() {
  json types = json::array();
  for (std::string_view type : kActionTypes) types.push_back(std::string(type));
  const json step = {
      {"type", "object"},
      {"properties",
       {{"actionType", {{"type", "string"}, {"enum", types}}},
        {"app", {{"type", "string"}, {"description", "The application's process name, e.g. mousepad"}}},
        {"hint", {{"type", "string"}, {"description", "The step's instruction in one sentence"}}},
        {"typedText", {{"type", "string"}, {"description", "Typed text, address or file path of the step"}}},
        {"keyName", {{"type", "string"}, {"description", "Key or chord of a key_press, e.g. ctrl+s"}}},
        {"submit", {{"type", "boolean"}, {"description", "Press Enter after typing"}}}}},
      {"required", json::array({"actionType", "app", "hint"})}};
  return json{{"type", "function"},
              {"function",
               {{"name", kToolName},
                {"description", "Submit the replayable workflow synthesised from the recording."},
                {"parameters",
                 {{"type", "object"},
                  {"properties",
                   {{"name", {{"type", "string"}, {"description", "1-64 of a-z 0-9 - _ ., e.g. send-weekly-report"}}},
                    {"displayTitle", {{"type", "string"}}},
                    {"steps", {{"type", "array"}, {"items", step}}}}},
                  {"required", json::array({"name", "steps"})}}}}}};
}

std::expected<SynthesizedWorkflow, std::string> workflow_from_submission(const json& arguments,
                                                                       const std::string& context) {
  if (!arguments.is_object()) return std::unexpected(std::string("the arguments must be an object"));
  auto name = optional_text(arguments, "name", "");
  if (!name) return std::unexpected(name.error());
  if (!*name) return std::unexpected(std::string("`name` is required"));
  if (auto valid = validate_workflow_name(**name); !valid) return std::unexpected(valid.error().what());
  auto title = optional_text(arguments, "displayTitle", "");
  if (!title) return std::unexpected(title.error());
  auto steps = arguments.find("steps");
  if (steps == arguments.end() || !steps->is_array() || steps->empty()) {
    return std::unexpected(std::string("`steps` must be a non-empty array"));
  }

  ordered_json workflow = ordered_json::object();
  workflow["name"] = **name;
  if (!trim_unicode_space(context).empty()) workflow["teachingContext"] = context;
  workflow["recordedAt"] = local_time_text();
  if (*title && !trim_unicode_space(**title).empty()) workflow["displayTitle"] = **title;
  ordered_json saved_steps = ordered_json::array();
  std::string listing;
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const json& step = (*steps)[i];
    const std::string where = "step " + std::to_string(i + 1) + ": ";
    if (!step.is_object()) return std::unexpected(where + "must be an object");
    auto type = optional_text(step, "actionType", where);
    auto app = optional_text(step, "app", where);
    auto hint = optional_text(step, "hint", where);
    auto typed = optional_text(step, "typedText", where);
    auto key = optional_text(step, "keyName", where);
    for (const auto* field : {&type, &app, &hint, &typed, &key}) {
      if (!*field) return std::unexpected(field->error());
    }
    if (!*type || std::find(std::begin(kActionTypes), std::end(kActionTypes), **type) == std::end(kActionTypes)) {
      return std::unexpected(where + "`actionType` must be one of the listed action types");
    }
    if (!*app || !*hint || trim_unicode_space(**hint).empty()) {
      return std::unexpected(where + "`app` and a non-blank `hint` are required");
    }
    std::optional<bool> submit;
    if (auto it = step.find("submit"); it != step.end() && !it->is_null()) {
      if (!it->is_boolean()) return std::unexpected(where + "`submit` must be a boolean");
      submit = it->get<bool>();
    }
    ordered_json saved = ordered_json::object();
    saved["actionType"] = **type;
    saved["app"] = **app;
    if (*typed) saved["typedText"] = **typed;
    if (submit) saved["submit"] = *submit;
    if (*key) saved["keyName"] = **key;
    saved["hint"] = **hint;
    // A typed value stands for what the user meant to enter; everything else repeats as recorded.
    saved["kind"] = **type == "type" ? "parametric" : "deterministic";
    saved_steps.push_back(std::move(saved));
    if (!listing.empty()) listing.push_back('\n');
    listing += std::to_string(i + 1) + ". " + **hint;
  }
  workflow["steps"] = std::move(saved_steps);
  return SynthesizedWorkflow{**name, std::move(listing), std::move(workflow)};
}

Task<std::expected<SynthesizedWorkflow, std::string>> synthesize_workflow(const HarnessServices& harness,
                                                                          std::vector<json> actions,
                                                                          std::string context,
                                                                          HarnessAgentState agent_seed,
                                                                          ProgressSink progress) {
  HarnessTranscript transcript = std::move(agent_seed.transcript);
  transcript.label = "synthesis";
  transcript.messages.push_back(json{{"role", "user"}, {"content", user_message(actions, context)}});
  std::optional<SynthesizedWorkflow> accepted;
  ToolCallValidator validator = [&](const json& message) -> Result<json> {
    auto call = first_tool_call(message);
    if (!call) return fail("the answer called no tool");
    const json& function = call->second["tool_calls"][0].value("function", json::object());
    if (!function.is_object() || function.value("name", "") != kToolName) {
      return fail("the answer did not call submit_workflow");
    }
    json arguments = json::object();
    if (auto text = function.find("arguments"); text != function.end() && text->is_string()) {
      auto parsed = parse_tool_arguments(text->get_ref<const std::string&>());
      if (!parsed) return fail("the arguments are not JSON");
      arguments = std::move(*parsed);
    }
    auto made = workflow_from_submission(arguments, context);
    if (!made) return fail(std::move(made.error()));
    accepted = std::move(*made);
    return arguments;
  };
  const std::vector<json> tools{submit_workflow_tool()};
  auto asking = request_named_tool_call(harness, transcript, tools, kToolName, 3, validator);
  auto answer = co_await std::move(asking);
  if (!answer || !accepted) {
    co_return std::unexpected("agent error: workflow synthesis failed: " +
                              (answer ? std::string("no workflow") : answer.error().what()));
  }
  const std::size_t count = accepted->workflow["steps"].size();
  if (progress) progress("Synthesized " + std::to_string(count) + (count == 1 ? " step" : " steps"));
  co_return std::move(*accepted);
}

}  // namespace tavrin::cua
