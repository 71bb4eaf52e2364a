#include "models/routing/llama_compat/tool_calls.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavrin::models::routing::llama_compat {

namespace {

// A flat name whose recorded namespace is none of the caller's: "functions" is the plain function scope.
bool is_real_namespace(const std::string& namespace_name) {
  return !namespace_name.empty() && namespace_name != "functions";
}

void restore_call(nlohmann::json& call, const CompatToolMaps& maps, const CompatRules& rules,
                  ResponseFixCounters& counters) {
  const std::string name = call["name"].get<std::string>();
  if (rules.is_on(11)) {
    const auto* pairs = alias_pairs_for(maps, name);
    if (pairs && !pairs->empty() && call.contains("arguments")) {
      restore_argument_names(call["arguments"], *pairs);
      ++counters.params_restored;
    }
  }
  if (rules.is_on(2) && is_freeform_tool(maps, name)) {
    ToolIdentity identity = caller_tool_identity(maps, name);
    std::string arguments;
    if (auto found = call.find("arguments"); found != call.end()) {
      arguments = take_string_value(*found);
      call.erase(found);
    }
    call["type"] = "custom_tool_call";
    call["input"] = freeform_input_text(arguments);
    call["name"] = std::move(identity.name);
    if (identity.namespace_name) {
      call["namespace"] = std::move(*identity.namespace_name);
      ++counters.calls_restored;
    }
    ++counters.freeform_calls;
    return;
  }
  if (rules.is_on(7)) {
    if (auto identity = namespaced_tool_identity(maps, name)) {
      call["name"] = std::move(identity->name);
      call["namespace"] = std::move(*identity->namespace_name);
      ++counters.calls_restored;
    }
  }
}

}  // namespace

ResponseFixCounters& ResponseFixCounters::operator+=(const ResponseFixCounters& other) {
  calls_restored += other.calls_restored;
  freeform_calls += other.freeform_calls;
  params_restored += other.params_restored;
  return *this;
}

bool is_freeform_tool(const CompatToolMaps& maps, std::string_view name) {
  return maps.freeform.contains(std::string(name));
}

const std::vector<ParamAlias>* alias_pairs_for(const CompatToolMaps& maps, std::string_view name) {
  auto found = maps.param_aliases.find(std::string(name));
  return found == maps.param_aliases.end() ? nullptr : &found->second;
}

ToolIdentity caller_tool_identity(const CompatToolMaps& maps, std::string_view name) {
  auto found = maps.flattened.find(std::string(name));
  if (found == maps.flattened.end()) return {std::nullopt, std::string(name)};
  const FlattenedTool& tool = found->second;
  if (is_real_namespace(tool.namespace_name)) return {tool.namespace_name, tool.tool_name};
  return {std::nullopt, tool.tool_name};
}

std::optional<ToolIdentity> namespaced_tool_identity(const CompatToolMaps& maps, std::string_view name) {
  auto found = maps.flattened.find(std::string(name));
  if (found == maps.flattened.end() || !is_real_namespace(found->second.namespace_name)) return std::nullopt;
  return ToolIdentity{found->second.namespace_name, found->second.tool_name};
}

std::string freeform_input_text(const std::string& arguments) {
  const nlohmann::json parsed = parse_json(arguments).value_or(nlohmann::json());
  if (parsed.is_object()) {
    if (auto input = parsed.find("input"); input != parsed.end() && input->is_string()) {
      return input->get<std::string>();
    }
  }
  return arguments;
}

std::string take_string_value(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

void restore_tool_calls(nlohmann::json& value, const CompatToolMaps& maps, const CompatRules& rules,
                        ResponseFixCounters& counters) {
  // An explicit stack: the reply comes from another process, and its nesting depth must not decide
  // whether this thread's stack holds.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* current = pending.back();
    pending.pop_back();
    if (current->is_object()) {
      auto type = current->find("type");
      auto name = current->find("name");
      if (type != current->end() && *type == "function_call" && name != current->end() && name->is_string()) {
        restore_call(*current, maps, rules, counters);
      }
      for (auto& member : current->items()) pending.push_back(&member.value());
    } else if (current->is_array()) {
      for (auto& element : *current) pending.push_back(&element);
    }
  }
}

std::optional<std::string> restore_local_reply(std::string_view body, const CompatToolMaps& maps,
                                               const CompatRules& rules) {
  auto parsed = parse_json(body);
  if (!parsed) return std::nullopt;
  nlohmann::json& value = *parsed;
  ResponseFixCounters counters;
  restore_tool_calls(value, maps, rules, counters);
  if (!counters.any()) return std::nullopt;
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavrin::models::routing::llama_compat
