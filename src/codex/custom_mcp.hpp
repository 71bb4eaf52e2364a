// User-defined MCP servers as saved by the user, and the `${...}` placeholders their definitions may use.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavrin::codex {

enum class McpTransport { mcp_stdio, mcp_http };

struct CustomMcpServer {
  std::string name;
  McpTransport transport = McpTransport::mcp_stdio;
  std::optional<std::string> url = {};
  std::optional<std::string> command = {};
  std::optional<std::string> cwd = {};
  bool enabled = true;
};

// Saved values that `${env:NAME}` and a bare `${NAME}` may refer to.
using PlaceholderValues = std::map<std::string, std::string, std::less<>>;

struct PlaceholderExpansion {
  std::string text;
  std::set<std::string> unresolved;
};

// Replaces every `${...}`: `${/}` and `${pathSeparator}` by the path separator, `${userHome}` by the user's
// home folder, `${env:NAME}` and `${NAME}` by a saved non-empty value. `${workspaceFolder}` and
// `${workspaceFolderBasename}` are always unresolved (no workspace is known here). An unresolved
// placeholder stays in the text as written and its name is reported.
PlaceholderExpansion expand_config_placeholders(std::string_view text, const PlaceholderValues& values);

}  // namespace tavrin::codex
