// Turns the local llama.cpp server's function calls back into the calls the caller's tools expect: flat
// names regain their namespace, freeform tools become custom tool calls again, and aliased parameters
// regain their declared names. Works on a whole Responses reply or on one streamed event.
//
//   ResponseFixCounters counters;
//   restore_tool_calls(event, maps, rules, counters);
//   totals += counters;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/routing/llama_compat/mod.hpp"

namespace tavrin::models::routing::llama_compat {

struct ResponseFixCounters {
  std::uint64_t calls_restored = 0;   // rule 7, and namespaced freeform calls
  std::uint64_t freeform_calls = 0;   // rule 2
  std::uint64_t params_restored = 0;  // rule 11

  bool any() const { return calls_restored != 0 || freeform_calls != 0 || params_restored != 0; }
  ResponseFixCounters& operator+=(const ResponseFixCounters& other);
};

// A caller's tool: its namespace (none for a plain function) and its name.
struct ToolIdentity {
  std::optional<std::string> namespace_name;
  std::string name;
  bool operator==(const ToolIdentity&) const = default;
};

bool is_freeform_tool(const CompatToolMaps& maps, std::string_view name);
const std::vector<ParamAlias>* alias_pairs_for(const CompatToolMaps& maps, std::string_view name);
ToolIdentity caller_tool_identity(const CompatToolMaps& maps, std::string_view name);
// Only a flat name recorded under a real namespace (neither empty nor "functions").
std::optional<ToolIdentity> namespaced_tool_identity(const CompatToolMaps& maps, std::string_view name);
// The "input" text of a JSON object's arguments, else the arguments text unchanged.
std::string freeform_input_text(const std::string& arguments);
// The text a value holds, or the empty text for any other value.
std::string take_string_value(const nlohmann::json& value);

// Rewrites every "function_call" object found anywhere in `value`, in place, adding what it did to `counters`.
void restore_tool_calls(nlohmann::json& value, const CompatToolMaps& maps, const CompatRules& rules,
                        ResponseFixCounters& counters);

// For a whole (not streamed) reply of the local server: the compact rewritten JSON when restoring changed
// anything, else nothing (the backend's bytes then go out unchanged). A body that is not JSON is left alone.
std::optional<std::string> restore_local_reply(std::string_view body, const CompatToolMaps& maps,
                                               const CompatRules& rules);

}  // namespace tavrin::models::routing::llama_compat
