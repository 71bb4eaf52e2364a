// Turns a launcher of a Node.js program into the command it stands for, so that a user-configured
// child command (the command of an MCP server, say) is started as the interpreter and its script
// rather than through a shell: the shell wrapper package managers install, which runs node on a script
// beside itself, `exec node "$basedir/pkg/cli.js" "$@"`. A script whose first line names its interpreter
// (`#!/usr/bin/env node`) is no launcher: the system starts it as that line says, flags included.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::platform {

struct ResolvedCommand {
  std::filesystem::path program;        // a node that was found, or the bare name "node"
  std::vector<std::string> arguments;   // exactly one: the script's full path
  friend bool operator==(const ResolvedCommand&, const ResolvedCommand&) = default;
};

// `search_dirs` are the folders of PATH, in order. Nothing when the launcher cannot be read, is not
// UTF-8, is no shell wrapper, or names a script that is not an existing regular file.
// Writes no log.
[[nodiscard]] std::optional<ResolvedCommand> resolve_node_shim(const std::filesystem::path& launcher,
                                                               std::span<const std::filesystem::path> search_dirs);

}  // namespace tavrin::platform
