// A user-defined server's settings turned into what starts it: the environment of a child process (the
// desktop's inherited variables, then the server's own, placeholders expanded) and the program a command
// names (a bare name: the first executable of that name on the desktop's PATH; a name with "/": that file,
// when it is executable; a Node.js launcher: the interpreter on its script).
//
// The settings and their rules (placeholders, inherited variables, the HTTP client) belong to the saved
// servers' owner, which fills a `ProbeServer` for each test.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/http_environment.hpp"
#include "mcp/http_server_client.hpp"

namespace tavrin::mcp::client {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// What a connection test asks of the rules that govern a saved server's settings.
class ServerSettingsRules {
 public:
  virtual ~ServerSettingsRules() = default;
  // `text` with its placeholders expanded; the names left unresolved are added to `missing`.
  virtual std::string expand(std::string_view text, std::set<std::string>& missing) const = 0;
  // Whether a variable of the desktop's own environment is handed to a child server.
  virtual bool inherits(std::string_view name) const = 0;
  // The client of a server over streamable HTTP that sends `headers` (expanded) with every request.
  [[nodiscard]] virtual Result<McpHttpClient> http_client(std::string_view url, const EnvPairs& headers,
                                                          std::chrono::milliseconds timeout,
                                                          std::shared_ptr<ExtraCaFiles> ca_files) const = 0;
};

// One user-defined server as its connection test reads it; texts as saved, placeholders unexpanded.
struct ProbeServer {
  bool over_http = false;
  std::optional<std::string> url = {};
  EnvPairs headers = {};  // the header list, in the order it is sent
  std::optional<std::string> command = {};
  std::vector<std::string> args = {};
  std::optional<std::string> cwd = {};
  EnvPairs env = {};  // `env`, then each passed-through name as "${NAME}"
  std::shared_ptr<const ServerSettingsRules> rules = {};
};

// The desktop's variables that the rules let through, then each of the server's `env` pairs (whose
// passed-through values come from the stored values, never from the desktop), ordered by name in byte order.
EnvPairs custom_server_child_env(const ProbeServer& server, std::set<std::string>& missing,
                                 const std::map<std::string, std::string>& desktop_env);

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
