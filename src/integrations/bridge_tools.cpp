#include "integrations/bridge_tools.hpp"

#include <initializer_list>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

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

// The tools' answers write every object's keys in ascending byte order, whatever order they were built in.
ordered_json sorted_keys(const ordered_json& value) { return ordered_json::parse(json::parse(value.dump()).dump()); }

ordered_json member_or_null(const ordered_json& tool, const char* key) {
  auto it = tool.find(key);
  return it == tool.end() ? ordered_json() : *it;
}

Task<Result<ordered_json>> list_tools(IntegrationToolBackend& backend, std::string connection_id, bool include_schemas) {
  TAVRIN_CO_ASSIGN_OR_RETURN(ordered_json tools, co_await backend.connection_tools(std::move(connection_id)));
  if (!tools.is_array()) co_return fail("Invalid tool list");
  // Schemas go inline only when all of them together stay small; the agent asks for one otherwise.
  if (include_schemas) include_schemas = schemas_fit_budget(tools);
  ordered_json out = ordered_json::array();
  for (const ordered_json& tool : tools) {
    if (!tool.is_object()) continue;
    ordered_json entry = ordered_json::object();
    for (const char* key : {"name", "description", "annotations"}) entry[key] = member_or_null(tool, key);
    if (include_schemas) entry["inputSchema"] = member_or_null(tool, "inputSchema");
    out.push_back(std::move(entry));
  }
  co_return out;
}

Task<Result<ordered_json>> tool_schema(IntegrationToolBackend& backend, std::string connection_id, std::string tool_name) {
  TAVRIN_CO_ASSIGN_OR_RETURN(ordered_json tools, co_await backend.connection_tools(std::move(connection_id)));
  if (!tools.is_array()) co_return fail("Invalid tool list");
  if (const ordered_json* tool = find_tool_by_name(tools, tool_name)) co_return *tool;
  co_return fail("Unknown tool on this connection");
}

// A result that says the provider refused the call's input gets the tool's input schema appended, so the
// agent can correct the call; any other result comes back unchanged.
Task<ordered_json> with_schema_hint(IntegrationToolBackend& backend, std::string connection_id, std::string tool_name,
                                    ordered_json result) {
  if (!is_input_validation_failure(result)) co_return result;
  auto tools = co_await backend.connection_tools(std::move(connection_id));
  if (!tools || !tools->is_array()) co_return result;
  const ordered_json* tool = find_tool_by_name(*tools, tool_name);
  if (tool == nullptr) co_return result;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) co_return result;
  ordered_json item = ordered_json::object();
  item["type"] = "text";
  item["text"] = "Input schema for " + tool_name + ": " + member_or_null(*tool, "inputSchema").dump();
  content->push_back(std::move(item));
  co_return result;
}

bool is_word_char(char32_t c) { return c == U'_' || is_unicode_alphanumeric(c); }

// Whether "token" stands at the start of `text` or right after a character that is no letter, digit or
// "_"; an occurrence inside a longer word ("tokens" counts, "mytoken" does not) is passed over.
bool mentions_token(std::string_view text) {
  for (std::size_t at = text.find("token"); at != std::string_view::npos; at = text.find("token", at + 1)) {
    if (at == 0) return true;
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    std::optional<char32_t> before = decode_utf8_at(text, start, length);
    if (!before || !is_word_char(*before)) return true;
  }
  return false;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view phrase : phrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

}  // namespace

const ordered_json* find_tool_by_name(const ordered_json& tools, std::string_view name) {
  if (!tools.is_array()) return nullptr;
  for (const ordered_json& tool : tools) {
    if (!tool.is_object()) continue;
    auto found = tool.find("name");
    if (found != tool.end() && found->is_string() && found->get_ref<const std::string&>() == name) return &tool;
  }
  return nullptr;
}

bool schemas_fit_budget(const ordered_json& tools) {
  std::size_t total = 0;
  for (const ordered_json& tool : tools) {
    if (!tool.is_object()) continue;
    total += member_or_null(tool, "inputSchema").dump().size();
  }
  return total <= kInlineSchemaBudget;
}

bool is_input_validation_failure(const ordered_json& result) {
  if (!result.is_object()) return false;
  auto flag = result.find("isError");
  if (flag == result.end() || !flag->is_boolean() || !flag->get<bool>()) return false;
  std::string joined;
  if (auto content = result.find("content"); content != result.end() && content->is_array()) {
    bool first = true;
    for (const ordered_json& item : *content) {
      if (!item.is_object()) continue;
      auto text = item.find("text");
      if (text == item.end() || !text->is_string()) continue;
      if (!first) joined += ' ';
      joined += text->get_ref<const std::string&>();
      first = false;
    }
  }
  const std::string text = unicode_lowercase(joined);
  // Faults of access, limits or the provider itself are never the input's.
  if (contains_any(text, {"authenticat", "authoriz", "forbidden", "api key", "invalid_token", "permission", "rate limit",
                          "unexpected error", "internal error", "internal server error"}))
    return false;
  if (mentions_token(text)) return false;
  if (text.find("invalid") != std::string::npos && contains_any(text, {"input", "param", "argument", "field"})) return true;
  return contains_any(
      text, {"invalid value",       "invalid type",          "invalid enum",        "invalid_type",       "missing required",
             "required property",   "required field",        "required parameter",  "is required",        "are required",
             "validation",          "must be",               "must have",           "must match",         "should be",
             "unrecognized key",    "unrecognized argument", "unknown argument",    "unknown field",      "unknown parameter",
             "unknown property",    "unexpected argument",   "unexpected property", "unexpected field",   "unexpected key",
             "expected string",     "expected number",       "expected integer",    "expected boolean",   "expected array",
             "expected object"});
}

Task<Result<ordered_json>> run_integrations_tool(IntegrationToolBackend& backend, std::string name, json arguments) {
  if (name == "integrations.list") {
    std::optional<std::string> connection_id = text_argument(arguments, "connection_id");
    if (!connection_id) {
      TAVRIN_CO_ASSIGN_OR_RETURN(ordered_json connections, co_await backend.connection_summaries());
      ordered_json out = ordered_json::object();
      out["scope"] = kIntegrationsScope;
      out["connections"] = std::move(connections);
      co_return sorted_keys(out);
    }
    bool include_schemas = false;
    if (arguments.is_object()) {
      auto flag = arguments.find("include_schemas");
      include_schemas = flag != arguments.end() && flag->is_boolean() && flag->get<bool>();
    }
    TAVRIN_CO_ASSIGN_OR_RETURN(ordered_json listed,
                               co_await list_tools(backend, std::move(*connection_id), include_schemas));
    co_return sorted_keys(listed);
  }
  if (name == "integrations.schema" || name == "integrations.call") {
    // Every input check runs before a connection is touched.
    std::optional<std::string> tool = text_argument(arguments, "tool");
    if (!tool) co_return fail("tool is required");
    json call_arguments = json::object();
    if (name == "integrations.call" && arguments.contains("arguments")) {
      call_arguments = arguments["arguments"];
      if (!call_arguments.is_object()) co_return fail("arguments must be an object");
    }
    std::optional<std::string> connection_id = text_argument(arguments, "connection_id");
    if (!connection_id) co_return fail("connection_id is required");
    if (name == "integrations.schema") {
      TAVRIN_CO_ASSIGN_OR_RETURN(ordered_json described, co_await tool_schema(backend, std::move(*connection_id), *tool));
      co_return sorted_keys(described);
    }
    TAVRIN_CO_ASSIGN_OR_RETURN(ordered_json result,
                               co_await backend.call_connection_tool(*connection_id, *tool, std::move(call_arguments)));
    co_return sorted_keys(co_await with_schema_hint(backend, std::move(*connection_id), std::move(*tool), std::move(result)));
  }
  co_return fail("Unknown integration operation");
}

}  // namespace tavrin::integrations
