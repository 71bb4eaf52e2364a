// Keeping the managed agent home current. Which of the user's own MCP servers the agent runtime may see
// (admitted ones get a relay entry in config.toml, skipped ones are left out silently, blocked ones are
// left out with a code that says why); the bootstrap that gathers every input of the home and writes it;
// and the reload that rewrites the home and asks a live runtime to re-read its MCP servers.
//
//   app.manage(std::make_shared<CodexHomeSources>(sources));   // at start-up
//   Status written = co_await bootstrap_codex_home(app);
//   Status reloaded = co_await reload_codex_mcp_servers(app);  // after the saved servers changed
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codex/config.hpp"
#include "codex/custom_mcp.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::database::app {
class AppDatabase;
class SecretStore;
}

namespace tavrin::codex {

struct CodexRuntimeState;

inline constexpr std::string_view kBlockMissingConfiguration = "missing_configuration";
inline constexpr std::string_view kBlockInsecureUrl = "insecure_url";

struct CustomServerAdmission {
  enum class Outcome { admitted, skipped, blocked };
  Outcome outcome = Outcome::skipped;
  AdmittedCustomServer entry = {};  // admitted
  std::string code = {};            // blocked
};

// Pure: nothing is read from disk and the server is never contacted.
CustomServerAdmission admit_custom_server(const CustomMcpServer& server, const PlaceholderValues& values);
// The block code, or nothing for an admitted or skipped server.
std::optional<std::string> custom_server_block_reason(const CustomMcpServer& server, const PlaceholderValues& values);
// The expanded text, or nothing when any placeholder stays unresolved.
std::optional<std::string> expand_all_placeholders(std::string_view text, const PlaceholderValues& values);

// The (server name, failure type) pairs of blocked custom servers already reported: each is reported once
// for the sources' life.
struct BlockedServerReports {
  // True the first time the pair is seen.
  bool first(const std::string& name, const std::string& code);

 private:
  std::mutex mutex_;
  std::set<std::pair<std::string, std::string>> pairs_;  // guarded by mutex_
};

// Where the bootstrap takes each input of the home from. Start-up registers one with the application;
// tests build their own.
struct CodexHomeSources {
  std::function<Result<ManagedHome>()> managed_home;
  // The store over the app database; the bootstrap prefixes its failure with "could not open the app
  // database: ".
  std::function<Task<Result<std::shared_ptr<const database::app::SecretStore>>>()> open_store;
  // None while the memory bridge is not running.
  std::function<std::optional<std::uint16_t>()> memory_bridge_port;
  std::function<void(std::string_view event, const nlohmann::json& properties)> analytics_event;
  std::function<std::uint16_t()> routing_port;
  std::function<Result<std::filesystem::path>()> own_executable;
  // Whether the account's policy allows computer use; empty: it does not.
  std::function<bool()> computer_use_enabled;
  // The names of the program's own computer tools, in definition order.
  std::function<std::vector<std::string>()> computer_tool_names;
  // One diagnostic line; standard error unless replaced.
  std::function<void(std::string_view line)> log;
  std::shared_ptr<BlockedServerReports> blocked_reports = std::make_shared<BlockedServerReports>();
};

// Every source this library reaches itself (home, own path, computer-use policy, standard error) and the
// store over the database `database` answers at each run (its error when there is none); the routing
// port, analytics, memory bridge and computer tool names are left to start-up. `database` is an
// AppDatabaseSource.
CodexHomeSources default_codex_home_sources(std::function<Result<database::app::AppDatabase>()> database);

// Gathers the inputs and writes config.toml, the model catalogue, the skills and the managed block of
// AGENTS.md. A step that fails stops with its text; files already written stay.
[[nodiscard]] Task<Status> bootstrap_codex_home(std::shared_ptr<const CodexHomeSources> sources);
// With the sources registered with the application ("the agent home sources are not registered" without).
[[nodiscard]] Task<Status> bootstrap_codex_home(platform::framework::AppHandle app);

// Rewrites the home, then asks the live runtime, if any, to re-read its MCP servers within `wait`
// ("Codex did not confirm the MCP configuration reload." after it). Without a runtime state, or with no
// open connection, it only rewrites the home.
[[nodiscard]] Task<Status> reload_mcp_servers(std::shared_ptr<const CodexHomeSources> sources,
                                              std::shared_ptr<CodexRuntimeState> state);
// The same in the desktop application `app`; success without touching anything while it has no agent
// runtime state (signed out, or before start-up registered it).
[[nodiscard]] Task<Status> reload_codex_mcp_servers(platform::framework::AppHandle app);

}  // namespace tavrin::codex
