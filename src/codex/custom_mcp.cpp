#include "codex/custom_mcp.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "database/app/secret_store.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::codex {

namespace {
namespace custom_mcp_impl {

using nlohmann::json;

Error field_error(std::string_view field, std::string_view what) {
  return Error(std::string(what) + " `" + std::string(field) + "`");
}

Result<std::optional<std::string>> optional_text(const json& value, std::string_view field) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::unexpected(field_error(field, "invalid type: expected a string or null for"));
  return std::optional<std::string>(value.get<std::string>());
}

Result<std::vector<std::string>> text_list(const json& value, std::string_view field) {
  if (!value.is_array()) return std::unexpected(field_error(field, "invalid type: expected an array for"));
  std::vector<std::string> out;
  for (const json& item : value) {
    if (!item.is_string()) return std::unexpected(field_error(field, "invalid type: expected strings in"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Whether the object at `object` (the way from the server object) gave `key` more than once.
bool given_twice(std::span<const RepeatedKey> repeated, const std::vector<std::string>& object, std::string_view key) {
  return std::any_of(repeated.begin(), repeated.end(),
                     [&](const RepeatedKey& r) { return r.key == key && r.object == object; });
}

Result<std::vector<KeyValue>> key_value_list(const json& value, std::string_view field,
                                                std::span<const RepeatedKey> repeated) {
  if (!value.is_array()) return std::unexpected(field_error(field, "invalid type: expected an array for"));
  std::vector<KeyValue> out;
  for (std::size_t index = 0; index < value.size(); ++index) {
    const json& item = value[index];
    if (!item.is_object()) return std::unexpected(field_error(field, "invalid type: expected key/value objects in"));
    if (!repeated.empty()) {
      const std::vector<std::string> place{std::string(field), std::to_string(index)};
      // Met in the order the object keeps its keys: "key" before "value".
      for (const char* name : {"key", "value"}) {
        if (given_twice(repeated, place, name)) return std::unexpected(field_error(name, "duplicate field"));
      }
    }
    auto key = item.find("key");
    auto text = item.find("value");
    if (key == item.end()) return std::unexpected(field_error("key", "missing field"));
    if (text == item.end()) return std::unexpected(field_error("value", "missing field"));
    if (!key->is_string() || !text->is_string()) {
      return std::unexpected(field_error(field, "invalid type: expected string keys and values in"));
    }
    out.push_back(KeyValue{key->get<std::string>(), text->get<std::string>()});
  }
  return out;
}

// The value part of one KEY=VALUE line, already trimmed.
std::string env_value(std::string_view raw) {
  if (raw.empty()) return {};
  if (raw.front() == '"' || raw.front() == '\'') {
    const auto close = raw.find(raw.front(), 1);
    if (close != std::string_view::npos) return std::string(raw.substr(1, close - 1));
  }
  // An inline comment starts at a "#" after white space, a Unicode space (such as U+00A0) included.
  for (std::size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] != '#') continue;
    const std::string_view before = trim_unicode_space_end(raw.substr(0, i));
    if (before.size() < i) return std::string(before);
  }
  return std::string(raw);
}

}  // namespace custom_mcp_impl
}  // namespace

Result<CustomMcpServer> read_custom_mcp_server(const nlohmann::json& value, std::span<const RepeatedKey> repeated) {
  using namespace custom_mcp_impl;
  if (!value.is_object()) return fail("invalid type: expected a custom MCP server object");
  static constexpr std::string_view kFields[] = {
      "name", "transport", "url", "bearer_token_env", "headers", "header_env_vars",
      "command", "args", "env", "env_passthrough", "cwd", "enabled"};
  CustomMcpServer server;
  bool has_name = false;
  bool has_transport = false;
  for (const auto& [key, item] : value.items()) {
    // A key that names no field is skipped, given twice or not.
    if (!repeated.empty() && std::find(std::begin(kFields), std::end(kFields), key) != std::end(kFields) &&
        given_twice(repeated, {}, key)) {
      return std::unexpected(field_error(key, "duplicate field"));
    }
    if (key == "name") {
      if (!item.is_string()) return std::unexpected(field_error(key, "invalid type: expected a string for"));
      server.name = item.get<std::string>();
      has_name = true;
    } else if (key == "transport") {
      if (item == "stdio") {
        server.transport = CustomMcpTransport::Stdio;
      } else if (item == "http") {
        server.transport = CustomMcpTransport::Http;
      } else {
        return fail("unknown variant for `transport`, expected `stdio` or `http`");
      }
      has_transport = true;
    } else if (key == "url" || key == "bearer_token_env" || key == "command" || key == "cwd") {
      TAVRIN_ASSIGN_OR_RETURN(auto text, optional_text(item, key));
      if (key == "url") server.url = std::move(text);
      if (key == "bearer_token_env") server.bearer_token_env = std::move(text);
      if (key == "command") server.command = std::move(text);
      if (key == "cwd") server.cwd = std::move(text);
    } else if (key == "headers" || key == "header_env_vars" || key == "env") {
      TAVRIN_ASSIGN_OR_RETURN(auto pairs, key_value_list(item, key, repeated));
      if (key == "headers") server.headers = std::move(pairs);
      if (key == "header_env_vars") server.header_env_vars = std::move(pairs);
      if (key == "env") server.env = std::move(pairs);
    } else if (key == "args" || key == "env_passthrough") {
      TAVRIN_ASSIGN_OR_RETURN(auto texts, text_list(item, key));
      if (key == "args") server.args = std::move(texts);
      if (key == "env_passthrough") server.env_passthrough = std::move(texts);
    } else if (key == "enabled") {
      if (!item.is_boolean()) return std::unexpected(field_error(key, "invalid type: expected a boolean for"));
      server.enabled = item.get<bool>();
    }
  }
  if (!has_name) return std::unexpected(field_error("name", "missing field"));
  if (!has_transport) return std::unexpected(field_error("transport", "missing field"));
  return server;
}

Result<std::vector<CustomMcpServer>> read_custom_mcp_servers(std::string_view text) {
  // Repeats are noted rather than refused: only a field of the record given twice fails it, while a key
  // that names no field is skipped whatever it holds.
  std::vector<RepeatedKey> repeated;
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::json parsed, parse_json_noting_repeats(text, repeated));
  if (!parsed.is_array()) return fail("invalid type: expected an array of custom MCP servers");
  std::vector<CustomMcpServer> servers;
  for (std::size_t index = 0; index < parsed.size(); ++index) {
    const std::string place = std::to_string(index);
    std::vector<RepeatedKey> in_item;
    for (const RepeatedKey& key : repeated) {
      if (key.object.empty() || key.object.front() != place) continue;
      in_item.push_back({std::vector<std::string>(key.object.begin() + 1, key.object.end()), key.key});
    }
    TAVRIN_ASSIGN_OR_RETURN(CustomMcpServer server, read_custom_mcp_server(parsed[index], in_item));
    servers.push_back(std::move(server));
  }
  return servers;
}

Task<Result<std::vector<CustomMcpServer>>> load_custom_mcp_servers(const database::app::SecretStore& store) {
  auto read = co_await store.read_secret(std::string(kCustomServersSecret));
  if (!read) co_return std::unexpected(std::move(read).error());
  if (!*read) co_return std::vector<CustomMcpServer>{};
  auto servers = read_custom_mcp_servers(**read);
  if (!servers) co_return fail("Could not decode saved custom MCP configuration");
  std::erase_if(*servers, [](const CustomMcpServer& s) { return s.name == "tavrin" || s.name == "tavrin-memory"; });
  co_return std::move(*servers);
}

PlaceholderValues parse_env_lines(std::string_view text) {
  using custom_mcp_impl::env_value;
  PlaceholderValues values;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_unicode_space(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.size() > 6 && line.starts_with("export ")) line = trim_unicode_space(line.substr(7));
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim_unicode_space(line.substr(0, equals));
    if (key.empty()) continue;
    values.insert_or_assign(std::string(key), env_value(trim_unicode_space(line.substr(equals + 1))));
  }
  return values;
}

Task<PlaceholderValues> load_secret_env_values(const database::app::SecretStore& store) {
  auto read = co_await store.read_secret(std::string(kSecretEnvValuesSecret));
  if (!read || !*read) co_return PlaceholderValues{};
  co_return parse_env_lines(**read);
}

PlaceholderExpansion expand_config_placeholders(std::string_view text, const PlaceholderValues& values) {
  PlaceholderExpansion out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto open = text.find("${", at);
    if (open == std::string_view::npos) break;
    const auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    if (close == open + 2) {  // "${}" is no placeholder and stays as written
      out.text += text.substr(at, open + 1 - at);
      at = open + 1;
      continue;
    }
    out.text += text.substr(at, open - at);
    // Names are matched with the white space around them removed; "env: X" reads X.
    const std::string_view name = trim_unicode_space(text.substr(open + 2, close - open - 2));
    std::optional<std::string> value;
    std::string unresolved(name);
    bool looked_home = false;
    if (name == "/" || name == "pathSeparator") {
      value = "/";
    } else if (name == "userHome") {
      // A home folder whose name is not UTF-8 still expands to text, its bad bytes replaced.
      if (auto home = platform::home_dir()) value = lossy_utf8(home->string());
      looked_home = value.has_value();
    }
    if (!value && !looked_home && name != "workspaceFolder" && name != "workspaceFolderBasename" && name != "/" &&
        name != "pathSeparator") {
      const bool env_prefixed = name.starts_with("env:");
      const std::string_view key = env_prefixed ? trim_unicode_space(name.substr(4)) : name;
      if (env_prefixed) unresolved = "env:" + std::string(key);
      if (auto found = values.find(key); found != values.end() && !found->second.empty()) value = found->second;
    }
    if (value) {
      out.text += *value;
    } else {
      out.text += text.substr(open, close - open + 1);
      out.unresolved.emplace(std::move(unresolved));
    }
    at = close + 1;
  }
  out.text += text.substr(std::min(at, text.size()));
  return out;
}

std::optional<std::string> expand_placeholders_strict(std::string_view text, const PlaceholderValues& values) {
  PlaceholderExpansion expanded = expand_config_placeholders(text, values);
  if (!expanded.unresolved.empty()) return std::nullopt;
  return std::move(expanded.text);
}

}  // namespace tavrin::codex
