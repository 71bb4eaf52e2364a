// Private to the framework: the shared core behind AppHandle, Window and TrayIcon handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/framework/app.hpp"
#include "platform/framework/interface_channel.hpp"
#include "platform/framework/resources.hpp"

namespace tavrin::platform::framework::detail {

class BridgeServer;
class ExitSignalWatch;

struct TrayState {
  TraySnapshot snapshot;
  MenuEventHandler on_menu_event;
  TrayIconEventHandler on_tray_icon_event;
};

// The file the program was started from, as it was then. An upgrade or a rebuild puts a new file at
// that path; a restart runs that one, and the image it was started from only when the path is gone.
struct StartedImage {
  std::string path;  // empty when it could not be read
  dev_t device = 0;
  ino_t inode = 0;
};
// This process's own.
StartedImage started_image();
// The file a restart runs: `started.path` when a different file stands there now, else the running image.
std::string restart_image(const StartedImage& started);
// Runs the program again with `args` and this environment; returns only by ending the process.
[[noreturn]] void restart_process(const StartedImage& started, const std::vector<std::string>& args);

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore();
  ~AppCore();

  // --- Constant once build() has returned.
  AppConfig config;
  std::vector<std::string> args;
  bool restart_bare = false;  // a restart starts the program with its name alone
  StartedImage image;
  boost::asio::any_io_executor executor;
  WindowEventHandler window_handler;  // called on the main thread only
  SetupHook setup_hook;
  bool bridge_enabled = true;
  BridgeLimits bridge_limits;
  Result<Monitor> monitor;
  CommandCatalog command_catalog;
  std::vector<int> exit_signals;

  // --- Set while building, read from runtime threads, dropped by release(); guarded by handlers_mutex.
  std::mutex handlers_mutex;
  std::shared_ptr<CommandHandler> command_handler;
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::vector<std::shared_ptr<Plugin>> plugins_snapshot();

  // --- The event loop: work posted here runs on the main thread. loop_mutex guards the pointer and the
  // flag; the loop itself is destroyed by release(), with whatever work was still queued.
  std::mutex loop_mutex;
  std::unique_ptr<boost::asio::io_context> loop;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> loop_guard;
  bool loop_ended = false;
  std::atomic<std::thread::id> main_thread{};
  // Main thread only.
  bool exiting = false;
  RunEventHandler run_handler;
  RunOutcome outcome;

  // --- Managed state, guarded by state_mutex.
  std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // --- Windows and trays, guarded by ui_mutex. Handlers are never called with it held.
  mutable std::mutex ui_mutex;
  std::map<std::string, WindowSnapshot, std::less<>> windows;
  std::vector<std::string> window_order;  // creation order, for a stable windows()
  std::map<std::string, TrayState, std::less<>> trays;
  std::map<std::string, std::shared_ptr<ResourceTable>, std::less<>> resources;  // by window label
  Theme theme = Theme::Light;

  // --- Who is told of tray changes, guarded by tray_watch_mutex.
  std::mutex tray_watch_mutex;
  std::uint64_t next_tray_watch_id = 1;
  std::map<std::uint64_t, std::shared_ptr<TrayWatcher>> tray_watchers;
  // Tells every tray watcher; called with no lock held.
  void tray_changed(std::string_view id);

  // --- In-process event listeners, guarded by listener_mutex.
  std::mutex listener_mutex;
  std::uint64_t next_listener_id = 1;
  std::map<std::uint64_t, std::pair<std::string, EventListener>> listeners;

  // --- The interface bridge; set during build, stopped at the final exit.
  std::mutex bridge_mutex;
  std::shared_ptr<BridgeServer> bridge;
  // The routes of the bridge's callers whose commands still run; made with the core, never replaced.
  const std::shared_ptr<ChannelRoutes> channel_routes = std::make_shared<ChannelRoutes>();

  // --- Set during build, stopped by release().
  std::shared_ptr<ExitSignalWatch> exit_signal_watch;
  // Requested by the first quit signal, at once (the exit request itself waits for the event loop,
  // which runs only after the setup).
  std::stop_source quit_signal;

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Queues `work` on the event loop; fails once the loop has ended.
  Status post(std::function<void()> work);
  // Delivers a window event to the window-event handler on the main thread; a close request that
  // nobody prevented destroys the window afterwards.
  void post_window_event(std::string label, WindowEvent event);
  // Destroys a window and raises Destroyed; the last window gone raises an exit request.
  void destroy_window(const std::string& label);
  void request_exit(std::optional<int> code);
  void deliver_run_event(RunEvent& event);
  // Dispatches one command to its plugin or to the command handler, on the runtime.
  void dispatch_command(std::string command, std::shared_ptr<const nlohmann::json> args,
                        std::shared_ptr<const std::vector<RepeatedKey>> repeated_keys, InvokeCallback done);
  // Stops the bridge and removes its file; safe to call more than once.
  // `restarting` leaves the bridge file saying so (see BridgeServer::stop).
  void stop_bridge(bool restarting = false);
  // Breaks the handle cycles (plugins and handlers holding handles) once the application is over.
  void release();

 private:
  void process_exit_request(std::optional<int> code);
};

// What a user does to a tray icon, as the bridge delivers it. An empty tray id means the only (or
// first) tray icon. A menu click needs an enabled item of that id in the current menu.
Status click_tray_menu(AppCore& core, std::string_view tray_id, std::string_view item);
Status click_tray_icon(AppCore& core, std::string_view tray_id, MouseButton button, bool double_click);

}  // namespace tavrin::platform::framework::detail
