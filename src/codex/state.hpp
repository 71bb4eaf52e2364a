// The agent runtime's shared state, created once at start-up for the signed-in account's managed home and
// shared by reference for the life of the process. Each part has its own lock; where two are taken, the
// app-server slot comes before `unconfirmed_generations`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codex/config.hpp"
#include "codex/run_registry.hpp"
#include "codex/turn/diagnostics.hpp"
#include "codex/turn/protected_tools.hpp"
#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"

namespace tavrin::codex {

class AppServerClient;
// The open approval and question requests of interactive turns, by their key; defined with the turn code.
struct PendingApprovalRegistry;
struct ComputerUseAccess;
class FeatureBrokenAlerts;

// What the launcher needs to start the runtime.
struct AppServerLaunch {
  std::filesystem::path executable = {};
  // Goes in front of the child's PATH; only for an installed package whose manifest names one.
  std::optional<std::filesystem::path> path_folder = {};
  // True when derived from the runtime folder (re-resolved before every start); false for the override.
  bool managed = true;
  bool account_context = true;
  CodexRuntimeLayout layout = {};
  std::string router_key = {};
  // Variables the runtime gets over those it inherits from this process (below the launch's own);
  // start-up sets none.
  std::map<std::string, std::string> environment = {};
};

// The crash backoff: launch failures and quick deaths in a row, and when the last launch succeeded.
struct RestartBackoff {
  uint64_t failures = 0;
  std::optional<std::chrono::steady_clock::time_point> last_connected = {};
};

// A running app-server as the slot holds it.
struct AppServerHandle {
  std::string generation = {};
  std::shared_ptr<AppServerClient> client = {};
  // Keeps the launch's router CA folder until the handle goes.
  std::shared_ptr<void> router_ca_folder = {};
  // One-shot; empty once fired.
  std::function<void()> stop_signal = {};
  TaskHandle watcher = {};
  // The watcher's own result, set when it returns; empty when it ended abnormally.
  std::shared_ptr<std::optional<Status>> watcher_result = std::make_shared<std::optional<Status>>();
};

// Long timers of the runtime host, replaceable by tests.
struct RuntimeTimings {
  // How long a guard gets to exit after its input closed.
  std::chrono::milliseconds guard_exit_wait = std::chrono::seconds(10);
  // How long a new runtime gets to answer initialize: a first start on a cold disk takes some seconds, but
  // one that never answers would hold the app-server slot, and every turn waiting behind it, for good.
  std::chrono::milliseconds handshake_wait = std::chrono::seconds(60);
  // How long a live runtime gets to confirm that it re-read its MCP servers.
  std::chrono::milliseconds mcp_reload_wait = std::chrono::seconds(10);
  // How long a released thread gets to close (its MCP servers end with it).
  std::chrono::milliseconds thread_close_wait = std::chrono::seconds(10);
  // How long the interrupted turn of a deleted chat gets to end before its thread is released, and how
  // often the end is looked for meanwhile.
  std::chrono::milliseconds deleted_turn_end_wait = std::chrono::seconds(10);
  std::chrono::milliseconds deleted_turn_end_poll = std::chrono::milliseconds(25);
  // The pause before a launch after that many quick restarts (the last entry repeats).
  std::vector<std::chrono::milliseconds> launch_backoff = {
      std::chrono::milliseconds(0),    std::chrono::milliseconds(250),  std::chrono::milliseconds(500),
      std::chrono::milliseconds(1000), std::chrono::milliseconds(2000), std::chrono::milliseconds(4000)};
};

// What the launch takes from the rest of the program; set at start-up.
struct LaunchServices {
  // The PEM of the local CA the router's certificate chains to; empty function: none (tests).
  std::function<std::string()> router_ca_pem;
  // The variables the program's own MCP server mode needs, in order; empty function: none.
  std::function<Result<std::vector<std::pair<std::string, std::string>>>()> mcp_child_env;
  // Installs the pinned runtime and prepares the managed home, once per process; empty function: nothing to
  // prepare (a state without the desktop application).
  std::function<Task<Status>()> prepare;
  // The program started in its guard mode; this program when absent.
  std::optional<std::filesystem::path> guard_program;
  // Where the app-server's client and its output readers run for as long as it does: the application's
  // executor. Empty: the pool of the coroutine that launches it, which must outlive the app-server.
  Executor executor;
  // What restarts are dated on and the guard's exit wait is measured on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

struct ConnectionStatus {
  RestartBackoff restart_backoff;
};

struct CodexRuntimeState {
  // Constant after construction.
  std::filesystem::path receipt_root;  // the managed home
  // Set at start-up, before the first launch.
  LaunchServices services;
  RuntimeTimings timings;

  std::mutex launch_mutex;
  AppServerLaunch launch;  // guarded by launch_mutex
  // The router CA folders that a killed process left in the home go before this process makes its first
  // one, so none of this process's launches can lose its own; guarded by launch_mutex.
  bool router_ca_folders_swept = false;

  std::mutex status_mutex;
  ConnectionStatus status;  // guarded by status_mutex

  RunRegistry runs;

  std::mutex extra_mutex;
  std::map<std::string, std::string> extra;  // guarded by extra_mutex; owned by the thread code

  AsyncMutexed<std::optional<AppServerHandle>> app_server;
  // The clients of launches still in their handshake, which holds the slot: the exit closes them instead of
  // waiting out the handshake's limit behind them, and from then on every launch is closed at its start.
  std::mutex launching_mutex;
  std::vector<std::shared_ptr<AppServerClient>> launching;  // guarded by launching_mutex
  bool exiting = false;                                     // guarded by launching_mutex
  AsyncMutexed<std::set<std::string>> unconfirmed_generations;

  // Takes "connecting", "connected" and "disconnected"; does nothing until the desktop attaches its reporter.
  std::mutex reporter_mutex;
  std::function<void(std::string_view)> status_reporter;  // guarded by reporter_mutex

  // Whether this process installed the runtime and prepared its home; held across one preparation.
  AsyncMutexed<bool> prepared{false};

  // Created by the turn code at start-up; shared by every interactive turn and the answer commands.
  std::shared_ptr<PendingApprovalRegistry> pending_approvals;
  // The application's runs under way, set at start-up; none: runs are tracked by nobody.
  std::shared_ptr<turn::RunDiagnosticsRegistry> run_diagnostics;

  // What the turns ask of computer use, set at start-up; none: computer use is off and the broker is
  // unavailable.
  std::shared_ptr<const ComputerUseAccess> computer_use;
  // The managed integration service's protected call, set at start-up; empty: refused as unavailable.
  turn::ProtectedActionRunner protected_actions;
  // Where a broken runtime is told to the user, set at start-up; none: nobody is told.
  std::shared_ptr<FeatureBrokenAlerts> feature_alerts;
};

void report_runtime_status(CodexRuntimeState& state, std::string_view status);

}  // namespace tavrin::codex
