#include "integrations/bridge_tools.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::integrations {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::optional<std::string> text_argument(const json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Task<Result<ordered_json>> list_tools(IntegrationToolBackend& backend, std::string connection_id, bool include_schemas) {
  TAVRIN_CO_ASSIGN_OR_RETURN(ordered_json tools, co_await backend.connection_tools(std::move(connection_id)));
  if (!tools.is_array()) co_return fail("Invalid tool list");
  // Schemas go inline only when all of them together stay small; the agent asks for one otherwise.
  if (include_schemas) {
    std::size_t total = 0;
    for (const ordered_json& tool : tools) {
      if (tool.is_object() && tool.contains("inputSchema")) total += tool["inputSchema"].dump().size();
    }
    include_schemas = total <= kInlineSchemaBudget;
  }
  ordered_json out = ordered_json::array();
  for (const ordered_json& tool : tools) {
    if (!tool.is_object()) continue;
    ordered_json entry = ordered_json::object();
    for (const char* key : {"name", "description", "annotations"}) {
      if (tool.contains(key)) entry[key] = tool[key];
    }
    if (include_schemas && tool.contains("inputSchema")) entry["inputSchema"] = tool["inputSchema"];
    out.push_back(std::move(entry));
  }
  co_return out;
}

Task<Result<ordered_json>> tool_schema(IntegrationToolBackend& backend, std::string connection_id, std::string tool_name) {
  TAVRIN_CO_ASSIGN_OR_RETURN(ordered_json tools, co_await backend.connection_tools(std::move(connection_id)));
  if (!tools.is_array()) co_return fail("Invalid tool list");
  for (const ordered_json& tool : tools) {
    if (!tool.is_object() || tool.value("name", ordered_json()) != tool_name) continue;
    const ordered_json schema = tool.value("inputSchema", ordered_json());
    const std::string text = "Input schema for " + tool_name + ": " + schema.dump();
    ordered_json item;
    item["type"] = "text";
    item["text"] = text;
    ordered_json result;
    result["content"] = ordered_json::array({std::move(item)});
    co_return result;
  }
  co_return fail("Unknown tool on this connection");
}

}  // namespace

Task<Result<ordered_json>> run_integrations_tool(IntegrationToolBackend& backend, std::string name, json arguments) {
  if (name == "integrations.list") {
    std::optional<std::string> connection_id = text_argument(arguments, "connection_id");
    if (!connection_id) {
      TAVRIN_CO_ASSIGN_OR_RETURN(ordered_json connections, co_await backend.connection_summaries());
      ordered_json out = ordered_json::object();
      out["scope"] = kIntegrationsScope;
      out["connections"] = std::move(connections);
      co_return out;
    }
    bool include_schemas = false;
    if (arguments.is_object()) {
      auto flag = arguments.find("include_schemas");
      include_schemas = flag != arguments.end() && flag->is_boolean() && flag->get<bool>();
    }
    co_return co_await list_tools(backend, std::move(*connection_id), include_schemas);
  }
  if (name == "integrations.schema" || name == "integrations.call") {
    std::optional<std::string> connection_id = text_argument(arguments, "connection_id");
    if (!connection_id) co_return fail("connection_id is required");
    std::optional<std::string> tool = text_argument(arguments, "tool");
    if (!tool) co_return fail("tool is required");
    if (name == "integrations.schema") co_return co_await tool_schema(backend, std::move(*connection_id), *tool);
    auto call_arguments = arguments.find("arguments");
    if (call_arguments == arguments.end() || !call_arguments->is_object()) {
      co_return fail("arguments must be an object");
    }
    co_return co_await backend.call_connection_tool(std::move(*connection_id), std::move(*tool),
                                                    std::move(*call_arguments));
  }
  co_return fail("Unknown integration operation");
}

}  // namespace tavrin::integrations
