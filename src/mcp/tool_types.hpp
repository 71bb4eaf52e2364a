// What every agent tool shares: its definition as the agent reads it, and the outcome of one call.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavrin::mcp {

struct ToolDefinition {
  std::string name;         // unique within the catalogue
  std::string description;  // the text the agent reads
  // {"type":"object","properties":{...}} with "required" when a property is; null for a memory tool
  // definition that came without one.
  nlohmann::json input_schema;
};

// Success with one JSON value of any type, or failure with one text.
using ToolOutcome = Result<nlohmann::json>;

}  // namespace tavrin::mcp
