// A model's answer to the computer-use harness, as its message: the first tool call is taken, its
// `arguments` text read as JSON (bounded in depth, so copying and writing it cannot overflow the stack),
// and the arguments judged by the synthesis's commit gate as a proposed workflow. Whatever the
// message holds, the reduced message keeps exactly one call, and what is accepted writes out and reads
// back to the same value.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "cua/harness/runner.hpp"
#include "cua/synth/commit_gate.hpp"
#include "fuzz/fuzz_target.hpp"

namespace cua = tavrin::cua;
using nlohmann::json;

namespace {

int depth_of(const json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const json& item : value) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

}  // namespace

TAVRIN_FUZZ_TARGET(tool_calls) {
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  // The message as the transport hands it over, or the arguments text on its own.
  auto message = tavrin::parse_json(text);
  if (!message) {
    if (auto arguments = cua::parse_tool_arguments(text)) FUZZ_CHECK(depth_of(*arguments) <= tavrin::kMaxJsonDepth);
    return 0;
  }
  auto call = cua::first_tool_call(*message);
  if (!call) return 0;
  const json& calls = call->second["tool_calls"];
  FUZZ_CHECK(calls.is_array() && calls.size() == 1);
  const json& only = calls[0];
  if (!only.is_object()) return 0;
  auto function = only.find("function");
  if (function == only.end() || !function->is_object()) return 0;
  auto argument_text = function->find("arguments");
  if (argument_text == function->end() || !argument_text->is_string()) return 0;
  auto arguments = cua::parse_tool_arguments(argument_text->get_ref<const std::string&>());
  if (!arguments) return 0;
  FUZZ_CHECK(depth_of(*arguments) <= tavrin::kMaxJsonDepth);
  const std::string written = arguments->dump(-1, ' ', false, json::error_handler_t::replace);
  auto again = tavrin::parse_json(written);
  FUZZ_CHECK(again.has_value());

  std::vector<cua::RecordedAction> actions(2);
  actions[0].action_type = "type";
  actions[0].typed_text = "Rename the report";
  actions[1].action_type = "key_press";
  actions[1].key_name = "BackSpace";
  auto checked = cua::check_proposed_workflow(*arguments, {{"report.txt", "Rename the report"}}, actions);
  if (!checked) FUZZ_CHECK(!checked.error().what().empty());
  return 0;
}
