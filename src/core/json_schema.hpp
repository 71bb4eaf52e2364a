// The JSON Schema of a tool's arguments, as the agents and MCP clients read it.
#pragma once

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin {

// An object of `properties`. "required" is left out entirely when nothing is required: an agent's
// schema reader treats an empty array differently from a missing key.
inline nlohmann::json object_schema(nlohmann::json properties, std::initializer_list<std::string_view> required = {}) {
  nlohmann::json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (required.size() != 0) {
    nlohmann::json names = nlohmann::json::array();
    for (std::string_view name : required) names.push_back(name);
    schema["required"] = std::move(names);
  }
  return schema;
}

}  // namespace tavrin
