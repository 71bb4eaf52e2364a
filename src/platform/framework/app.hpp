// The headless desktop application: built once from an AppBuilder, it owns the managed state objects,
// the plugins, the windows and tray icons, and runs the event loop on the thread that calls run().
// Everything else runs on the process's asynchronous runtime; AppHandle is the cheap, copyable way in.
//
//   AppBuilder builder(config);
//   builder.manage(std::make_shared<WindowZoom>());
//   builder.plugin(notification_plugin()).setup(run_setup).invoke_handler(dispatch);
//   TAVRIN_ASSIGN_OR_RETURN(auto app, std::move(builder).build());
//   return app.run(handle_run_event);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/framework/bridge.hpp"
#include "platform/framework/menu.hpp"
#include "platform/framework/window.hpp"

namespace tavrin::platform::framework {

namespace detail {
class AppCore;
class InvokeSlot;
}  // namespace detail

class AppHandle;
class ChannelRoutes;

// An exit request carrying this code is a restart request: after the final exit the program is started
// again with the same arguments (or with its name alone, AppBuilder::restart_bare).
inline constexpr int kRestartExitCode = 2147483647;

// The answer side of one command invocation. Copies share one answer: the first resolve or reject wins,
// later ones are ignored. When the last copy goes away unanswered, the caller gets an error, so every
// invocation is answered exactly once.
//
// An answer is a JSON value, a result or a failure. One built as nlohmann::ordered_json keeps its members
// in the order they were added all the way to the caller; a nlohmann::json one has them sorted by key.
class InvokeResolver {
 public:
  InvokeResolver() = default;
  explicit InvokeResolver(std::shared_ptr<detail::InvokeSlot> slot) : slot_(std::move(slot)) {}

  void resolve(const nlohmann::json& result) const;
  // Only for an ordered_json argument; anything else (null, a number, a braced list) takes the form above.
  template <class J>
    requires std::is_same_v<std::remove_cvref_t<J>, nlohmann::ordered_json>
  void resolve(J&& result) const {
    answer(true, std::forward<J>(result));
  }

  // A failure: a text, or a structured value that reaches the caller as it is.
  void reject(std::string error) const;
  void reject(const char* error) const { reject(std::string(error)); }
  void reject(const nlohmann::json& error) const;
  template <class J>
    requires std::is_same_v<std::remove_cvref_t<J>, nlohmann::ordered_json>
  void reject(J&& error) const {
    answer(false, std::forward<J>(error));
  }

  bool answered() const;

 private:
  void answer(bool ok, nlohmann::ordered_json value) const;

  std::shared_ptr<detail::InvokeSlot> slot_;
};

// One command invoked by the interface: its name, its JSON arguments and where the answer goes.
struct Invoke {
  std::string command;
  std::shared_ptr<const nlohmann::json> args;  // never null; an object, possibly empty
  InvokeResolver resolver;
  // The keys that objects of the arguments' text gave more than once (paths from `args`); none when the
  // call came as a value rather than as text, or no key was repeated.
  std::shared_ptr<const std::vector<RepeatedKey>> repeated_keys{};

  const nlohmann::json& arguments() const { return *args; }
};

// Called on a runtime thread for every command; answers whether it knows the command. An unknown
// command is answered with "Command <name> not found", the name as it was sent. The handler may answer
// later from any thread.
using CommandHandler = std::function<bool(const AppHandle&, Invoke&)>;

// One command of the program as its command list shows it: the name, and whether this build runs a body
// for it (a command without one answers that it is not available).
struct CommandListing {
  std::string name;
  bool built = false;
  // Its payload arguments as the command table declares them ("name:text ?limit:u32"); empty: none.
  std::string args = {};
};
// The program's commands, for the bridge's command list; called on the main thread.
using CommandCatalog = std::function<std::vector<CommandListing>()>;

// The outcome of an invocation made with AppHandle::invoke: ok with the result, or not ok with the failure
// (a JSON string for a text, else the structured value the command rejected with). Members keep the order
// the command gave them; a callback taking a nlohmann::json gets them sorted by key.
using InvokeCallback = std::function<void(bool ok, const nlohmann::ordered_json& value)>;

enum class RunEventKind { Ready, ExitRequested, Exit };

// Run events reach the plugins and then the run-event handler on the main thread.
class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::optional<int> code) : kind_(kind), code_(code) {}

  RunEventKind kind() const { return kind_; }
  // ExitRequested: the requested code (none when the last window closed); Exit: the final code.
  std::optional<int> code() const { return code_; }

  // Only meaningful for ExitRequested: keeps the program running.
  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  RunEventKind kind_;
  std::optional<int> code_;
  bool exit_prevented_ = false;
};

using SetupHook = std::function<Status(const AppHandle&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
using EventListener = std::function<void(const nlohmann::json& payload)>;

// A plugin is set up while the application is built, in registration order, before the main window
// exists, and sees every run event. Commands named "plugin:<name>|<command>" go to the plugin's
// handle_command instead of the application's command handler.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual Status setup(const AppHandle& /*app*/) { return {}; }
  virtual void on_event(const AppHandle& /*app*/, RunEvent& /*event*/) {}
  virtual bool handle_command(const AppHandle& /*app*/, std::string_view /*command*/, Invoke& /*invoke*/) {
    return false;
  }
};

struct AppConfig {
  std::string product_name = "Tavrin";
  std::string version;
  std::string identifier = "com.tavrin.desktop";
  // Created in this order while building, before the setup hook runs.
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // Managed state. Registering a type twice, or asking for a type never registered, is a programming
  // error that stops the process.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T), true));
  }
  // Null when T was never registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T), false));
  }
  // The registered T; a default-made one is registered first when there is none, so the owners that
  // share a record on first use need no start-up order between them.
  template <class T>
  std::shared_ptr<T> state_or_make() const {
    if (auto kept = try_state<T>()) return kept;
    auto made = std::make_shared<T>();
    manage(made);
    return made;
  }

  const AppConfig& config() const;
  // The program's command line, program path first.
  const std::vector<std::string>& args() const;
  // The asynchronous runtime that runs commands and background work.
  boost::asio::any_io_executor executor() const;
  // The application's configuration folder (not created here).
  [[nodiscard]] Result<std::filesystem::path> app_config_dir() const;

  // Windows.
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  [[nodiscard]] Result<Window> create_window(const WindowConfig& config) const;
  [[nodiscard]] Result<Monitor> primary_monitor() const;
  Theme theme() const;
  // The desktop theme changed: every window gets a ThemeChanged event.
  void set_theme(Theme theme) const;

  // Tray icons.
  [[nodiscard]] Result<TrayIcon> create_tray(TrayIconConfig config) const;
  std::optional<TrayIcon> tray_by_id(std::string_view id) const;
  std::vector<TrayIcon> trays() const;
  [[nodiscard]] Status remove_tray(std::string_view id) const;
  // `watcher` is told of every tray created, changed or removed from now on, until unwatched.
  std::uint64_t watch_trays(TrayWatcher watcher) const;
  void unwatch_trays(std::uint64_t id) const;

  // Interface events: to every connected interface client and to in-process listeners.
  [[nodiscard]] Status emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  std::uint64_t listen(std::string event, EventListener listener) const;
  void unlisten(std::uint64_t id) const;

  // Invokes a command as the interface would, but at once: the bridge first waits for the event loop
  // to run. `done` runs once, on the thread that answers.
  void invoke(std::string command, const nlohmann::json& args, InvokeCallback done) const;

  // Queues work for the event loop; fails once the loop has ended.
  [[nodiscard]] Status run_on_main_thread(std::function<void()> work) const;
  bool on_main_thread() const;

  // Exit requests go through ExitRequested, which a handler may prevent.
  void exit(int code) const;
  void restart() const;
  // Requested once a quit signal (exit_on_signals) has come, also while the setup still runs: work the
  // setup waits for gives up on it.
  std::stop_token quit_signal_token() const;
  // Releases what the framework holds outside the process (the bridge file) before an exit that
  // bypasses the event loop.
  void cleanup_before_exit() const;

  std::optional<BridgeInfo> bridge_info() const;
  // The routes by which a running command posts on the channels its bridge caller opened.
  std::shared_ptr<const ChannelRoutes> channel_routes() const;
  std::size_t bridge_clients() const;
  // Connections that have not shown the token yet.
  std::size_t bridge_waiting_for_token() const;

  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type, bool required) const;

  std::shared_ptr<detail::AppCore> core_;
};

// What run() ended with.
struct RunOutcome {
  int code = 0;
  bool restart = false;
};

class Application {
 public:
  explicit Application(std::shared_ptr<detail::AppCore> core);
  Application(Application&&) noexcept;
  Application& operator=(Application&&) noexcept;
  ~Application();

  AppHandle handle() const { return AppHandle(core_); }

  // Runs the event loop on the calling thread until the final exit. A restart re-executes the program
  // with the same arguments (its name alone after restart_bare) and does not return; otherwise the exit code
  // is returned.
  int run(RunEventHandler handler = {});
  // The same loop, but a restart is reported instead of carried out.
  RunOutcome run_until_exit(RunEventHandler handler = {});

 private:
  std::shared_ptr<detail::AppCore> core_;
};

class AppBuilder {
 public:
  explicit AppBuilder(AppConfig config);
  AppBuilder(AppBuilder&&) noexcept;
  ~AppBuilder();

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    handle().manage(std::move(value));
    return *this;
  }
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& invoke_handler(CommandHandler handler);
  // What the bridge's command list answers; without one that request is refused.
  AppBuilder& command_catalog(CommandCatalog catalog);
  AppBuilder& on_window_event(WindowEventHandler handler);
  // Defaults to the process's own command line.
  AppBuilder& args(std::vector<std::string> args);
  // A restart starts the program with its name alone, not with the arguments it was started with: for a
  // program whose arguments are things to do once (a link to take, a file to import), which the first start
  // has done.
  AppBuilder& restart_bare();
  // Defaults to the process-wide runtime.
  AppBuilder& executor(boost::asio::any_io_executor executor);
  // The interface bridge is on by default; an application without it is reachable in-process only.
  AppBuilder& bridge(bool enabled);
  AppBuilder& bridge_limits(BridgeLimits limits);
  // Each of these signals asks for exit(0), as a quit from the tray does. Another one while that quit runs
  // (or after it was held) ends the process at once, with exit code 128 + the signal, after removing the
  // bridge file and killing the children. The signals are watched from the start of build() until the
  // application is over.
  AppBuilder& exit_on_signals(std::vector<int> signals);

  AppHandle handle() const { return AppHandle(core_); }

  // Sets up the plugins in order, creates the configured windows, starts the bridge and calls the
  // setup hook once. Any failure is the build's error.
  [[nodiscard]] Result<Application> build() &&;

 private:
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace tavrin::platform::framework
