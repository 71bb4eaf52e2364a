// The llama.cpp compatibility adapter's shared records: the numbered rule switches, and what the request
// rewrite remembers about the caller's tools so that the local server's answers can be turned back into
// calls of those tools.
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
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

// What the request rewrite keeps for the answer of the same request.
struct CompatPreparation {
  CompatRules rules;
  CompatToolMaps tool_maps;
  bool stream = false;  // the caller asked for an event stream
};

// When `arguments` is text holding a JSON object, moves each alias member present to the caller's name and
// writes the object back as compact JSON text with its members in name order; otherwise leaves it alone.
void restore_argument_names(nlohmann::json& arguments, const std::vector<ParamAlias>& pairs);

}  // namespace tavrin::models::routing::llama_compat
