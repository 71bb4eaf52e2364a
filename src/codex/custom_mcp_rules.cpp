#include "codex/custom_mcp_rules.hpp"

#include <nlohmann/json.hpp>

#include "codex/bootstrap.hpp"
#include "core/ascii.hpp"
#include "core/json_optional.hpp"
#include "core/text.hpp"
#include "database/app/secret_store.hpp"
#include "web/url_rules.hpp"

namespace tavrin::codex {

namespace {
namespace custom_mcp_rules_impl {

using nlohmann::ordered_json;

bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c); }

// The url as entered, placeholders included: one the URL check refuses is not saved, whatever its
// placeholders would expand to later.
std::optional<std::string> url_refusal(std::string_view url) {
  if (auto checked = web::validate_https_url(url); !checked) return checked.error().what();
  return std::nullopt;
}

struct ClaimedHeader {
  bool from_bearer = false;
};

std::optional<std::string> claim_header_name(std::map<std::string, ClaimedHeader>& claimed, std::string_view name,
                                             bool from_bearer) {
  const std::string_view shown = trim_unicode_space(name);
  if (shown.empty()) return std::nullopt;
  auto [it, inserted] = claimed.emplace(ascii_lower(shown), ClaimedHeader{from_bearer});
  if (inserted) return std::nullopt;
  std::string message = "duplicate header \"" + std::string(shown) + "\"";
  if (it->second.from_bearer) message += " (the bearer token field also sets Authorization)";
  return message;
}

std::optional<std::string> validate_http(const CustomMcpServer& server) {
  if (auto refusal = url_refusal(trim_unicode_space(server.url.value_or("")))) return refusal;
  std::map<std::string, ClaimedHeader> claimed;
  if (server.bearer_token_env && !server.bearer_token_env->empty()) {
    if (auto clash = claim_header_name(claimed, "Authorization", true)) return clash;
  }
  for (const auto& header : server.headers) {
    if (auto clash = claim_header_name(claimed, header.key, false)) return clash;
  }
  for (const auto& header : server.header_env_vars) {
    if (auto clash = claim_header_name(claimed, header.key, false)) return clash;
  }
  return std::nullopt;
}

std::optional<std::string> validate_stdio(const CustomMcpServer& server) {
  if (!server.command || blank(*server.command)) return "A command is required";
  std::set<std::string, std::less<>> set_names;
  for (const auto& entry : server.env) {
    const std::string_view key = trim_unicode_space(entry.key);
    if (key.empty()) continue;
    if (!set_names.emplace(key).second) return "duplicate environment variable \"" + std::string(key) + "\"";
  }
  std::set<std::string, std::less<>> passed;
  for (const auto& item : server.env_passthrough) {
    const std::string_view name = trim_unicode_space(item);
    if (name.empty()) continue;
    if (set_names.contains(name)) {
      return "duplicate environment variable \"" + std::string(name) + "\" (set as a value and passed through)";
    }
    if (!passed.emplace(name).second) return "duplicate environment variable \"" + std::string(name) + "\"";
  }
  return std::nullopt;
}

ordered_json pairs_json(const std::vector<KeyValue>& pairs) {
  ordered_json out = ordered_json::array();
  for (const auto& pair : pairs) {
    ordered_json item = ordered_json::object();
    item["key"] = pair.key;
    item["value"] = pair.value;
    out.push_back(std::move(item));
  }
  return out;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (is_ascii_letter(static_cast<char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool transport_owns(std::string_view name) {
  static constexpr std::string_view kOwned[] = {"host",           "accept",        "content-type",
                                                "content-length", "last-event-id", "mcp-session-id",
                                                "mcp-protocol-version", "mcp-method", "mcp-name"};
  for (std::string_view owned : kOwned) {
    if (name == owned) return true;
  }
  return name.starts_with("mcp-param-");
}

bool reserved_name(std::string_view name) { return name == "tavrin" || name == "tavrin-memory"; }

}  // namespace custom_mcp_rules_impl
}  // namespace

using namespace custom_mcp_rules_impl;

bool is_custom_server_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || !is_lower_or_digit(name.front())) return false;
  for (char c : name) {
    if (!is_lower_or_digit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool is_env_var_name(std::string_view name) {
  if (name.empty() || !(is_ascii_letter(name.front()) || name.front() == '_')) return false;
  for (char c : name) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
}

bool is_inherited_env_var(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "OS",           "TMP",          "PATH",         "HOME",           "USER",
      "LANG",         "TERM",         "TEMP",         "SHELL",          "LC_ALL",
      "TMPDIR",       "PUBLIC",       "WINDIR",       "APPDATA",        "COMSPEC",
      "PATHEXT",      "HOMEPATH",     "USERNAME",     "HOMEDRIVE",      "SYSTEMROOT",
      "USERDOMAIN",   "PROGRAMDATA",  "SYSTEMDRIVE",  "USERPROFILE",    "COMPUTERNAME",
      "LOCALAPPDATA", "PROGRAMFILES", "PROGRAMW6432", "ALLUSERSPROFILE", "PROGRAMFILES(X86)",
      "COMMONPROGRAMFILES", "COMMONPROGRAMW6432", "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE",
      "COMMONPROGRAMFILES(X86)"};
  const std::string folded = ascii_upper(name);
  for (std::string_view listed : kNames) {
    if (folded == listed) return true;
  }
  return folded.starts_with("XDG_");
}

std::optional<std::string> validate_custom_server(const CustomMcpServer& server) {
  if (!is_custom_server_name(server.name)) {
    return "Invalid server name '" + server.name +
           "': use 1 to 64 lowercase letters, digits, hyphens, or underscores, starting with a letter or digit";
  }
  if (reserved_name(server.name)) return "'" + server.name + "' is reserved for the built-in Tavrin tools";
  if (server.bearer_token_env && !server.bearer_token_env->empty() && !is_env_var_name(*server.bearer_token_env)) {
    return "Invalid bearer token environment variable name '" + *server.bearer_token_env + "'";
  }
  for (const auto& header : server.header_env_vars) {
    if (blank(header.key)) continue;
    if (!is_env_var_name(trim_unicode_space(header.value))) {
      return "Invalid environment variable name '" + header.value + "' for header '" + header.key + "'";
    }
  }
  for (const auto& entry : server.env) {
    if (blank(entry.key)) continue;
    if (!is_env_var_name(trim_unicode_space(entry.key))) return "Invalid environment variable name '" + entry.key + "'";
  }
  for (const auto& item : server.env_passthrough) {
    if (blank(item)) continue;
    if (!is_env_var_name(trim_unicode_space(item))) return "Invalid environment variable name '" + item + "'";
  }
  return server.transport == CustomMcpTransport::Http ? validate_http(server) : validate_stdio(server);
}

ordered_json custom_mcp_server_json(const CustomMcpServer& server) {
  ordered_json out = ordered_json::object();
  out["name"] = server.name;
  out["transport"] = server.transport == CustomMcpTransport::Http ? "http" : "stdio";
  out["url"] = value_or_null(server.url);
  out["bearer_token_env"] = value_or_null(server.bearer_token_env);
  out["headers"] = pairs_json(server.headers);
  out["header_env_vars"] = pairs_json(server.header_env_vars);
  out["command"] = value_or_null(server.command);
  out["args"] = server.args;
  out["env"] = pairs_json(server.env);
  out["env_passthrough"] = server.env_passthrough;
  out["cwd"] = value_or_null(server.cwd);
  out["enabled"] = server.enabled;
  return out;
}

ordered_json custom_mcp_server_view_json(const CustomMcpServer& server, const std::optional<std::string>& blocked_reason) {
  ordered_json out = custom_mcp_server_json(server);
  out["blocked_reason"] = value_or_null(blocked_reason);
  return out;
}

HeaderPairs custom_server_headers(const CustomMcpServer& server) {
  HeaderPairs out;
  if (server.bearer_token_env && !server.bearer_token_env->empty()) {
    out.emplace_back("Authorization", "Bearer ${" + *server.bearer_token_env + "}");
  }
  for (const auto& header : server.headers) {
    if (!blank(header.key)) out.emplace_back(header.key, header.value);
  }
  for (const auto& header : server.header_env_vars) {
    if (!blank(header.key)) out.emplace_back(header.key, "${" + std::string(trim_unicode_space(header.value)) + "}");
  }
  return out;
}

HeaderPairs custom_server_env(const CustomMcpServer& server) {
  HeaderPairs out;
  for (const auto& entry : server.env) {
    if (!blank(entry.key)) out.emplace_back(entry.key, entry.value);
  }
  for (const auto& item : server.env_passthrough) {
    const std::string name(trim_unicode_space(item));
    if (!name.empty()) out.emplace_back(name, "${" + name + "}");
  }
  return out;
}

Task<Status> save_custom_mcp_servers(const database::app::SecretStore& store, const std::vector<CustomMcpServer>& servers) {
  std::string text;
  try {
    ordered_json list = ordered_json::array();
    for (const auto& server : servers) list.push_back(custom_mcp_server_json(server));
    text = list.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON.
    co_return fail("Could not encode custom MCP configuration");
  }
  co_return co_await store.set_secret(std::string(kCustomServersSecret), std::move(text));
}

std::optional<RelayLaunch> resolve_relay_launch(const CustomMcpServer& server, const PlaceholderValues& values) {
  if (!server.enabled || reserved_name(server.name)) return std::nullopt;
  if (server.transport == CustomMcpTransport::Http) {
    if (!server.url) return std::nullopt;
    auto expanded = expand_placeholders_strict(trim_unicode_space(*server.url), values);
    if (!expanded) return std::nullopt;
    auto url = web::validate_https_url(*expanded);
    if (!url) return std::nullopt;
    RelayHttpLaunch launch{.name = server.name, .url = std::move(*url), .headers = {}};
    for (auto& [name, value] : custom_server_headers(server)) {
      if (auto header = expand_placeholders_strict(value, values)) launch.headers[name] = std::move(*header);
    }
    return launch;
  }
  if (!server.command || blank(*server.command)) return std::nullopt;
  RelayStdioLaunch launch{.name = server.name, .program = {}, .args = {}, .env = {}, .cwd = {}};
  for (const auto& arg : server.args) launch.args.push_back(expand_placeholders_strict(arg, values).value_or(""));
  for (auto& [name, value] : custom_server_env(server)) {
    if (auto expanded = expand_placeholders_strict(value, values)) launch.env[name] = std::move(*expanded);
  }
  auto program = expand_placeholders_strict(trim_unicode_space(*server.command), values);
  if (!program) return std::nullopt;
  launch.program = std::move(*program);
  if (server.cwd && !blank(*server.cwd)) {
    auto cwd = expand_placeholders_strict(trim_unicode_space(*server.cwd), values);
    if (!cwd) return std::nullopt;
    launch.cwd = std::move(*cwd);
  }
  return launch;
}

Result<std::map<std::string, std::string>> checked_mcp_headers(const HeaderPairs& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [raw_name, value] : headers) {
    if (raw_name.empty()) return fail("Invalid HTTP header name");
    for (unsigned char c : raw_name) {
      if (!is_token_char(c)) return fail("Invalid HTTP header name");
    }
    std::string name = ascii_lower(raw_name);
    if (transport_owns(name)) return fail("Header " + name + " is owned by the MCP transport");
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("Invalid value for header " + name);
    }
    out[std::move(name)] = value;
  }
  return out;
}

}  // namespace tavrin::codex
