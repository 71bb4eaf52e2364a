// User-defined MCP servers as saved by the user, the `${...}` placeholders their definitions may use, and
// the stored environment values those placeholders read.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace tavrin::database::app {
class SecretStore;
}

namespace tavrin::codex {

enum class CustomMcpTransport { Stdio, Http };

struct KeyValue {
  std::string key;
  std::string value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

// One saved server; the fields in the order of its JSON form.
struct CustomMcpServer {
  std::string name;
  CustomMcpTransport transport = CustomMcpTransport::Stdio;
  std::optional<std::string> url = {};
  std::optional<std::string> bearer_token_env = {};
  std::vector<KeyValue> headers = {};
  std::vector<KeyValue> header_env_vars = {};
  std::optional<std::string> command = {};
  std::vector<std::string> args = {};
  std::vector<KeyValue> env = {};
  std::vector<std::string> env_passthrough = {};
  std::optional<std::string> cwd = {};
  bool enabled = true;
  friend bool operator==(const CustomMcpServer&, const CustomMcpServer&) = default;
};

// Reads one server object: the twelve keys matched exactly, others skipped; `name` and `transport`
// ("stdio" or "http") required; the error names the offending field. `repeated` holds the keys the text
// gave more than once (the way from this object): one of the twelve, or `key` or `value` of a pair, is
// refused as a duplicate field; the parsed value kept only its last.
[[nodiscard]] Result<CustomMcpServer> read_custom_mcp_server(const nlohmann::json& value,
                                                             std::span<const RepeatedKey> repeated = {});
// A JSON array of server objects read by the rules above; one unreadable element fails the whole text.
[[nodiscard]] Result<std::vector<CustomMcpServer>> read_custom_mcp_servers(std::string_view text);

inline constexpr std::string_view kCustomServersSecret = "mcp.custom_servers";
inline constexpr std::string_view kSecretEnvValuesSecret = "channels.env";

// The saved list without the reserved names "tavrin" and "tavrin-memory", in saved order; no entry is an
// empty list. Fails with the store's text, or "Could not decode saved custom MCP configuration".
[[nodiscard]] Task<Result<std::vector<CustomMcpServer>>> load_custom_mcp_servers(const database::app::SecretStore& store);

// Saved values that `${env:NAME}` and a bare `${NAME}` may refer to.
using PlaceholderValues = std::map<std::string, std::string, std::less<>>;

// KEY=VALUE lines: blank lines and "#" comments skipped, an optional "export " prefix, quoted values up to
// their closing quote, an inline " #" comment cut from unquoted values; the last of a repeated key wins.
PlaceholderValues parse_env_lines(std::string_view text);
// The `channels.env` secret parsed; an empty map when it is absent or cannot be read. Never fails and
// logs nothing of the values.
Task<PlaceholderValues> load_secret_env_values(const database::app::SecretStore& store);

struct PlaceholderExpansion {
  std::string text;
  std::set<std::string> unresolved;
};

// Replaces every `${...}`: `${/}` and `${pathSeparator}` by the path separator, `${userHome}` by the user's
// home folder, `${env:NAME}` and `${NAME}` by a saved non-empty value. `${workspaceFolder}` and
// `${workspaceFolderBasename}` are always unresolved (no workspace is known here). An unresolved
// placeholder stays in the text as written and its name is reported.
PlaceholderExpansion expand_config_placeholders(std::string_view text, const PlaceholderValues& values);
// The expanded text, or nothing when any placeholder stays unresolved.
std::optional<std::string> expand_placeholders_strict(std::string_view text, const PlaceholderValues& values);

}  // namespace tavrin::codex
