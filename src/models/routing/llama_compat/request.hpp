// The request side of the llama.cpp compatibility adapter: one Responses request body rewritten, in place,
// for the on-device chat server under the request rules (namespaces flattened, freeform tools offered as
// functions, unknown history items dropped, call ids given, images moved out of tool outputs, reasoning
// repaired, non-ASCII parameter names aliased, developer messages folded), with what the answer's side
// needs to undo the renaming and the counts for the request's log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/routing/llama_compat/mod.hpp"

namespace tavrin::models::routing::llama_compat {

struct LlamaRequestStats {
  std::vector<std::string> unsupported_tools;
  std::uint64_t namespaces_flattened = 0;
  std::uint64_t tools_flattened = 0;
  std::uint64_t history_calls_renamed = 0;
  std::uint64_t freeform_tools = 0;
  std::uint64_t freeform_history_items = 0;
  std::uint64_t history_items_dropped = 0;
  std::uint64_t agent_messages_converted = 0;
  std::uint64_t call_ids_synthesized = 0;
  std::uint64_t tool_outputs_with_images = 0;
  std::uint64_t reasoning_repaired = 0;
  std::uint64_t reasoning_dropped = 0;
  std::uint64_t params_aliased = 0;
  std::uint64_t developer_folded = 0;
  std::uint64_t developer_demoted = 0;
};
using CompatRequestCounters = LlamaRequestStats;

// The name under which a tool of `namespace_name` is offered; one pair always gets the same name.
std::string flat_tool_name(LlamaCompatState& state, std::string_view namespace_name, std::string_view name);

// Never fails: whatever lacks the shape a step expects is left as it is.
std::pair<LlamaCompatState, LlamaRequestStats> adapt_llama_request(nlohmann::json& body, const CompatRules& rules);

// The non-zero counters in their fixed order, then the unsupported tools; none when there is nothing.
std::optional<std::string> compat_request_summary(const LlamaRequestStats& stats);

}  // namespace tavrin::models::routing::llama_compat
