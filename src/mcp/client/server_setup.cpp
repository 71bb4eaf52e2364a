#include "mcp/client/server_setup.hpp"

#include <unistd.h>

#include <system_error>

#include "codex/custom_mcp_rules.hpp"

extern char** environ;

namespace tavrin::mcp::client {

std::string expand_placeholders(std::string_view text, const codex::PlaceholderValues& values,
                                std::set<std::string>& missing) {
  codex::PlaceholderExpansion expanded = codex::expand_config_placeholders(text, values);
  missing.merge(expanded.unresolved);
  return std::move(expanded.text);
}

EnvPairs custom_server_child_env(const codex::CustomMcpServer& server, const codex::PlaceholderValues& values,
                                 std::set<std::string>& missing, const std::map<std::string, std::string>& desktop_env) {
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : desktop_env) {
    if (codex::is_inherited_env_var(name)) env[name] = value;
  }
  // `env` entries first, then the passed-through names as "${NAME}", so a later entry of a name wins.
  for (const auto& [name, value] : codex::custom_server_env(server)) env[name] = expand_placeholders(value, values, missing);
  return EnvPairs(env.begin(), env.end());
}

std::map<std::string, std::string> desktop_environment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

std::optional<ResolvedCommand> accept_command_candidate(const std::filesystem::path& candidate) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(candidate, ec)) return std::nullopt;
  if (::access(candidate.c_str(), X_OK) != 0) return std::nullopt;
  return ResolvedCommand{.program = candidate.string(), .leading_args = {}};
}

std::optional<ResolvedCommand> resolve_server_command(std::string_view command,
                                                      std::optional<std::string_view> path_variable) {
  if (command.empty()) return std::nullopt;
  if (command.find('/') != std::string_view::npos) return accept_command_candidate(std::filesystem::path(command));
  if (!path_variable) return std::nullopt;
  std::string_view rest = *path_variable;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty or relative entry would mean (a folder below) the current folder, which is never searched.
    if (!dir.empty() && dir.front() == '/') {
      if (auto found = accept_command_candidate(std::filesystem::path(dir) / command)) return found;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace tavrin::mcp::client
