#include "mcp/client/server_setup.hpp"

#include <unistd.h>

#include <system_error>

#include "platform/command_resolve.hpp"

namespace tavrin::mcp::client {

EnvPairs custom_server_child_env(const ProbeServer& server, std::set<std::string>& missing,
                                 const std::map<std::string, std::string>& desktop_env) {
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : desktop_env) {
    if (server.rules->inherits(name)) env[name] = value;
  }
  // `env` entries first, then the passed-through names as "${NAME}", so a later entry of a name wins.
  for (const auto& [name, value] : server.env) env[name] = server.rules->expand(value, missing);
  return EnvPairs(env.begin(), env.end());
}

std::optional<ResolvedCommand> accept_command_candidate(const std::filesystem::path& candidate,
                                                        std::span<const std::filesystem::path> search_dirs) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(candidate, ec)) return std::nullopt;
  if (::access(candidate.c_str(), X_OK) != 0) return std::nullopt;
  // A Node.js launcher starts as the interpreter on its script, with no shell between.
  if (auto shim = platform::resolve_node_shim(candidate, search_dirs)) {
    return ResolvedCommand{.program = shim->program.string(), .leading_args = std::move(shim->arguments)};
  }
  return ResolvedCommand{.program = candidate.string(), .leading_args = {}};
}

std::optional<ResolvedCommand> resolve_server_command(std::string_view command,
                                                      std::optional<std::string_view> path_variable) {
  if (command.empty()) return std::nullopt;
  // An empty or relative entry would mean (a folder below) the current folder, which is never searched.
  std::vector<std::filesystem::path> search_dirs;
  if (path_variable) {
    std::string_view rest = *path_variable;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') search_dirs.emplace_back(dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (command.find('/') != std::string_view::npos) {
    // The child changes to the server's own folder before it starts: a relative path is made absolute
    // here, so that the file started is the one checked.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(command), ec);
    if (ec) return std::nullopt;
    return accept_command_candidate(absolute, search_dirs);
  }
  for (const std::filesystem::path& dir : search_dirs) {
    if (auto found = accept_command_candidate(dir / command, search_dirs)) return found;
  }
  return std::nullopt;
}

}  // namespace tavrin::mcp::client
