// A user-defined server's settings turned into what starts it: the environment of a child process (the
// desktop's inherited variables, then the server's own, placeholders expanded) and the program a command
// names (a bare name: the first executable of that name on the desktop's PATH; a name with "/": that file,
// when it is executable; a Node.js launcher: the interpreter on its script). The HTTP header list is
// `codex::custom_server_headers`.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codex/custom_mcp.hpp"

namespace tavrin::mcp::client {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The placeholders of `text` expanded; the names left unresolved are added to `missing`.
std::string expand_placeholders(std::string_view text, const codex::PlaceholderValues& values,
                                std::set<std::string>& missing);

// The desktop's variables that pass `is_inherited_env_var`, then each `env` entry and each passed-through
// name (whose value comes from the stored values, never from the desktop), ordered by name in byte order.
EnvPairs custom_server_child_env(const codex::CustomMcpServer& server, const codex::PlaceholderValues& values,
                                 std::set<std::string>& missing, const std::map<std::string, std::string>& desktop_env);

struct ResolvedCommand {
  std::string program = {};
  std::vector<std::string> leading_args = {};
};

// `path_variable` is the desktop's own PATH (none when unset); the current folder is never searched.
std::optional<ResolvedCommand> resolve_server_command(std::string_view command,
                                                      std::optional<std::string_view> path_variable);
// A regular file that this user may execute; a Node.js launcher among them stands for the interpreter
// (beside it, else the first in `search_dirs`, else "node") and its script as the leading argument.
std::optional<ResolvedCommand> accept_command_candidate(const std::filesystem::path& candidate,
                                                        std::span<const std::filesystem::path> search_dirs);

}  // namespace tavrin::mcp::client
