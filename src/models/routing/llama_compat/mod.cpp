#include "models/routing/llama_compat/mod.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavrin::models::routing::llama_compat {

namespace {

int rule_index(unsigned rule) {
  for (std::size_t i = 0; i < CompatRules::kRuleNumbers.size(); ++i) {
    if (CompatRules::kRuleNumbers[i] == rule) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

bool CompatRules::is_on(unsigned rule) const {
  const int index = rule_index(rule);
  return index >= 0 && switches[static_cast<std::size_t>(index)];
}

void CompatRules::set(unsigned rule, bool on) {
  const int index = rule_index(rule);
  if (index >= 0) switches[static_cast<std::size_t>(index)] = on;
}

void restore_argument_names(nlohmann::json& arguments, const std::vector<ParamAlias>& pairs) {
  if (!arguments.is_string()) return;
  auto parsed = parse_json(arguments.get_ref<const std::string&>());
  if (!parsed || !parsed->is_object()) return;
  nlohmann::json& object = *parsed;
  for (const auto& pair : pairs) {
    auto found = object.find(pair.alias);
    if (found == object.end()) continue;
    nlohmann::json value = std::move(*found);
    object.erase(found);
    object[pair.param_name] = std::move(value);
  }
  arguments = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavrin::models::routing::llama_compat
