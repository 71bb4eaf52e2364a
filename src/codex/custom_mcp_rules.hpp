// What may be saved as a custom MCP server, its stored and listed JSON forms, the headers and environment
// it asks for, the launch data its relay runs, and the saving of the list.
//
//   if (auto refusal = validate_custom_server(server)) co_return command_failure(*refusal);
//   auto change = co_await locks->custom_servers_change.lock();   // held from load to save (codex/host_locks)
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codex/custom_mcp.hpp"
#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {

// 1 to 64 of a-z 0-9 - _, starting with a letter or digit; not trimmed.
bool is_custom_server_name(std::string_view name);
// A letter or underscore, then letters, digits and underscores.
bool is_env_var_name(std::string_view name);
// Whether a variable of the desktop's own environment is handed to a probed stdio child.
bool is_inherited_env_var(std::string_view name);

// The first rule the server breaks, as the message the user sees; nothing when it may be saved.
std::optional<std::string> validate_custom_server(const CustomMcpServer& server);

// The stored object: all twelve keys in field order.
nlohmann::ordered_json custom_mcp_server_json(const CustomMcpServer& server);
// The listing element: the twelve keys, then `blocked_reason`.
nlohmann::ordered_json custom_mcp_server_view_json(const CustomMcpServer& server,
                                                   const std::optional<std::string>& blocked_reason);

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
// (name, value) an http server sends, values still holding placeholders: the bearer token first, then
// `headers`, then `header_env_vars`; blank names left out.
HeaderPairs custom_server_headers(const CustomMcpServer& server);
// (name, value) a stdio child is given before expansion: `env`, then each passed-through name as "${NAME}".
HeaderPairs custom_server_env(const CustomMcpServer& server);

// Replaces the stored list whole. Fails with "Could not encode custom MCP configuration" or the store's text.
[[nodiscard]] Task<Status> save_custom_mcp_servers(const database::app::SecretStore& store,
                                                   const std::vector<CustomMcpServer>& servers);
// Launch data of one server, every placeholder expanded.
struct RelayHttpLaunch {
  std::string name;
  std::string url;  // as validate_https_url wrote it
  std::map<std::string, std::string> headers;
};
struct RelayStdioLaunch {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
};
using RelayLaunch = std::variant<RelayHttpLaunch, RelayStdioLaunch>;

// Nothing when the server is disabled, reserved, or its url, command or working folder cannot be used.
std::optional<RelayLaunch> resolve_relay_launch(const CustomMcpServer& server, const PlaceholderValues& values);

// Variables a stdio child never receives, even when the server sets them.
inline constexpr std::string_view kRemovedChildVariables[] = {"TAVRIN_ROUTER_KEY", "TAVRIN_HELPER_KEY",
                                                              "TAVRIN_ROUTER_CA", "TAVRIN_EVAL_ROUTER_KEY"};

// The headers an MCP HTTP client sends with every request, names in lower case, a later name replacing
// an earlier one. Fails with "Invalid HTTP header name", "Header <name> is owned by the MCP transport" or
// "Invalid value for header <name>".
[[nodiscard]] Result<std::map<std::string, std::string>> checked_mcp_headers(const HeaderPairs& headers);

}  // namespace tavrin::codex
