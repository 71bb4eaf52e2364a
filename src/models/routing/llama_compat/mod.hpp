// The llama.cpp compatibility adapter's shared records: the numbered rule switches and the environment
// that sets them, what the request rewrite remembers about the caller's tools so that the local server's
// answers can be turned back into calls of those tools, and the context-overflow reply of rule 18.
//
//   if (const auto& rules = llama_compat_rules()) {
//     CompatPreparation prepared = prepare_compat_request(body, *rules);  // rewrites, logs its summary
//   }
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::models::routing::llama_compat {

// One on/off switch per rule number, in the fixed order 1-9, 11, 14, 18. Every rule starts on except 14.
struct CompatRules {
  static constexpr std::array<unsigned, 12> kRuleNumbers{1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 14, 18};

  std::array<bool, 12> switches{true, true, true, true, true, true, true, true, true, true, false, true};

  // False for a number that is no rule.
  bool is_on(unsigned rule) const;
  void set(unsigned rule, bool on);
  bool operator==(const CompatRules&) const = default;
};

// A tool the request rewrite offered under a flat name: its namespace and its name within it.
struct FlattenedTool {
  std::string namespace_name;
  std::string tool_name;
  bool operator==(const FlattenedTool&) const = default;
};

// A parameter offered under an ASCII alias, and the caller's own name for it.
struct ParamAlias {
  std::string alias;
  std::string param_name;
  bool operator==(const ParamAlias&) const = default;
};

struct CompatToolMaps {
  std::map<std::string, FlattenedTool> flattened;                // flat name -> caller's tool
  std::set<std::string> freeform;                                // flat names of freeform tools
  std::map<std::string, std::vector<ParamAlias>> param_aliases;  // tool name -> aliased parameters

  bool empty() const { return flattened.empty() && freeform.empty() && param_aliases.empty(); }
};

using LlamaCompatRules = CompatRules;

// What the request rewrite records for the answer of the same request: the tool maps the answer's side
// reads, and what only the rewrite itself needs.
struct LlamaCompatState {
  CompatToolMaps maps;  // flat names, freeform names, parameter aliases
  std::map<std::pair<std::string, std::string>, std::string> pair_cache;  // (namespace, name) -> flat name
  std::set<std::string> reserved_names;  // top-level function and custom tools, with rule 1 on
};

// What the request rewrite keeps for the answer of the same request.
struct CompatPreparation {
  CompatRules rules;
  CompatToolMaps tool_maps;
  bool stream = false;  // the caller asked for an event stream
};

// When `arguments` is text holding a JSON object, moves each `from` member present to `to`, in order, and
// writes the object back as compact JSON text with its members in name order; otherwise leaves it alone.
void rename_argument_keys(nlohmann::json& arguments, const std::vector<std::pair<std::string, std::string>>& pairs);
// The answer's direction: each alias back to the caller's name.
void restore_argument_names(nlohmann::json& arguments, const std::vector<ParamAlias>& pairs);

// "r<rule> <count> <label>", the entry of one counter in the request and reply summaries.
std::string summary_entry(unsigned rule, std::uint64_t count, std::string_view label);

// Reads a comma-separated list of rule numbers, setting each named rule to `on`; the error text names the
// first item that is no rule.
std::optional<std::string> parse_compat_rule_list(std::string_view list, CompatRules& rules, bool on);

// The three variables' values (none when unset). Off (the master switch), the rule set, or the error text.
struct ParsedCompatSwitch {
  std::optional<CompatRules> rules;
  std::optional<std::string> error;
};
ParsedCompatSwitch parse_llama_compat_rules(const std::optional<std::string>& master,
                                            const std::optional<std::string>& enable,
                                            const std::optional<std::string>& disable);

// The switch from the environment (`read` gives a variable's value, none when unset or not UTF-8) and the
// one line that reports it.
struct LlamaCompatSwitch {
  std::optional<CompatRules> rules;  // none: the adapter is off
  std::string log_line;
};
LlamaCompatSwitch load_llama_compat_rules(const std::function<std::optional<std::string>(const char*)>& read);

// The process-wide switch: read and logged on first use, then kept for the life of the process.
const std::optional<CompatRules>& llama_compat_rules();

// The rewrite of one request for the on-device server (stream flag read first), with its log line.
CompatPreparation prepare_compat_request(nlohmann::json& body, const CompatRules& rules);

// For a 400 answer of the on-device server: the created and failed events of a context overflow, or none
// when the body is no such error.
std::optional<std::vector<nlohmann::json>> context_overflow_events(std::string_view body);
// "resp_overflow_" and 32 lower-case hex digits of a fresh version-4 UUID.
std::string new_overflow_response_id();
// "event: <type>\ndata: <compact JSON>\n\n" for each event.
std::string sse_event_text(const std::vector<nlohmann::json>& events);
inline constexpr std::string_view kOverflowLogLine =
    "[routing] llama compat r18: context overflow sent as response.failed";

}  // namespace tavrin::models::routing::llama_compat
