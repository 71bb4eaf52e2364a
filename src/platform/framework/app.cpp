#include "platform/framework/app.hpp"

#include <cxxabi.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/framework/app_core.hpp"
#include "platform/framework/bridge_server.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::platform::framework {

namespace detail {

class InvokeSlot {
 public:
  InvokeSlot(std::string command, InvokeCallback done) : command_(std::move(command)), done_(std::move(done)) {}
  ~InvokeSlot() {
    if (!answered_.exchange(true) && done_) {
      done_(false, nlohmann::ordered_json("command " + command_ + " returned no answer"));
    }
  }
  InvokeSlot(const InvokeSlot&) = delete;
  InvokeSlot& operator=(const InvokeSlot&) = delete;

  void answer(bool ok, const nlohmann::ordered_json& value) {
    if (answered_.exchange(true)) return;
    if (done_) done_(ok, value);
  }
  bool answered() const { return answered_.load(); }

 private:
  std::string command_;
  InvokeCallback done_;
  std::atomic<bool> answered_{false};
};

// The signals a person sends to stop the program (Ctrl-C, a plain kill, a closed terminal) become the exit request a quit
// from the tray makes. The signal handler only wakes the runtime (the signal set's own pipe); the
// request is made from a runtime thread.
class ExitSignalWatch : public std::enable_shared_from_this<ExitSignalWatch> {
 public:
  ExitSignalWatch(boost::asio::any_io_executor executor, std::weak_ptr<AppCore> core)
      : set_(std::move(executor)), core_(std::move(core)) {}

  Status start(const std::vector<int>& signals) {
    std::lock_guard lock(mutex_);
    for (int signal : signals) {
      boost::system::error_code ec;
      set_.add(signal, ec);
      if (ec) return fail("watch signal " + std::to_string(signal) + ": " + ec.message());
      // The set installs its handler without SA_RESTART; with it, a system call that the signal
      // interrupts on some thread resumes instead of failing with EINTR.
      struct sigaction action {};
      if (::sigaction(signal, nullptr, &action) == 0) {
        action.sa_flags |= SA_RESTART;
        (void)::sigaction(signal, &action, nullptr);
      }
    }
    arm();
    return {};
  }

  // Gives the signals their default action back.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    boost::system::error_code ec;
    set_.clear(ec);
    set_.cancel(ec);
  }

 private:
  // mutex_ held.
  void arm() {
    set_.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int signal) {
      if (!ec) self->on_signal(signal);
    });
  }

  void on_signal(int signal) {
    auto core = core_.lock();
    if (!core) return;
    if (received_ > 0 && signal == SIGHUP) {
      // A closing terminal hangs up more than once (the terminal to its foreground, the shell to its jobs):
      // only a repeated Ctrl-C or kill is a person asking to end at once.
      std::lock_guard lock(mutex_);
      if (!stopped_) arm();
      return;
    }
    if (++received_ == 1) {
      std::fprintf(stderr, "[platform] SIG%s received: quitting\n", ::sigabbrev_np(signal));
      core->quit_signal.request_stop();
      core->request_exit(0);
      std::lock_guard lock(mutex_);
      if (!stopped_) arm();
      return;
    }
    // The quit is taking long or was held: end now, leaving neither the bridge file nor children behind.
    std::fprintf(stderr, "[platform] SIG%s received again: ending at once\n", ::sigabbrev_np(signal));
    core->stop_bridge();
    platform::kill_all_child_groups();
    std::fflush(nullptr);
    std::_Exit(128 + signal);
  }

  std::mutex mutex_;  // guards set_ and stopped_: the set is armed from a runtime thread, stopped from the main one
  boost::asio::signal_set set_;
  bool stopped_ = false;
  std::weak_ptr<AppCore> core_;
  int received_ = 0;  // one handler runs at a time: the next wait is armed by the one before
};

}  // namespace detail

namespace app_impl {

std::string demangled_name(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// A broken invariant of the program, not something a user or the environment can cause.
[[noreturn]] void stop_on_programming_error(const std::string& message) {
  print_stderr_line(message);
  std::abort();
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

}  // namespace app_impl

namespace detail {

namespace {
constexpr const char* kRunningImage = "/proc/self/exe";
}

StartedImage started_image() {
  StartedImage image;
  struct stat running {};
  if (::stat(kRunningImage, &running) != 0) return image;
  image.device = running.st_dev;
  image.inode = running.st_ino;
  std::string path(PATH_MAX, '\0');
  const ssize_t length = ::readlink(kRunningImage, path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return image;
  path.resize(static_cast<std::size_t>(length));
  // Already replaced before we looked: the path says nothing of the file we run.
  if (path.ends_with(" (deleted)")) return image;
  image.path = std::move(path);
  return image;
}

std::string restart_image(const StartedImage& started) {
  if (started.path.empty()) return kRunningImage;
  struct stat now {};
  if (::stat(started.path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return kRunningImage;
  if (now.st_dev == started.device && now.st_ino == started.inode) return kRunningImage;
  return started.path;
}

[[noreturn]] void restart_process(const StartedImage& started, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The new image starts afresh: sockets asio opened without CLOEXEC (a bridge connection whose answer the
  // restart cut short, say) would otherwise stay open in it, and their peers wait on them for good.
  close_descriptors_on_exec();
  const std::string image = restart_image(started);
  if (image != kRunningImage) {
    ::execv(image.c_str(), argv.data());
    const int err = errno;
    // The new file would not start: the running version still can.
    print_stderr_line("[platform] restart could not start " + image + ": " + errno_error("execv", err).what() +
                      "; starting the running version again");
  }
  ::execv(kRunningImage, argv.data());
  const int err = errno;
  print_stderr_line("[platform] restart failed: " + errno_error("execv /proc/self/exe", err).what());
  std::_Exit(1);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------------
// InvokeResolver

void InvokeResolver::answer(bool ok, nlohmann::ordered_json value) const {
  if (slot_) slot_->answer(ok, value);
}
// A plain json object has its keys sorted already; the ordered copy keeps that order.
void InvokeResolver::resolve(const nlohmann::json& result) const {
  if (slot_ && !slot_->answered()) answer(true, nlohmann::ordered_json(result));
}
void InvokeResolver::reject(std::string error) const { answer(false, nlohmann::ordered_json(std::move(error))); }
void InvokeResolver::reject(const nlohmann::json& error) const {
  if (slot_ && !slot_->answered()) answer(false, nlohmann::ordered_json(error));
}
bool InvokeResolver::answered() const { return !slot_ || slot_->answered(); }

// ---------------------------------------------------------------------------------------------------------------
// AppCore

namespace detail {

AppCore::AppCore() : monitor(fail("no monitor")), loop(std::make_unique<boost::asio::io_context>(1)) {
  loop_guard.emplace(loop->get_executor());
}

AppCore::~AppCore() = default;

std::vector<std::shared_ptr<Plugin>> AppCore::plugins_snapshot() {
  std::lock_guard lock(handlers_mutex);
  return plugins;
}

Status AppCore::post(std::function<void()> work) {
  std::lock_guard lock(loop_mutex);
  if (loop_ended || !loop) return fail("the event loop has ended");
  boost::asio::post(*loop, std::move(work));
  return {};
}

void AppCore::post_window_event(std::string label, WindowEvent event) {
  auto self = shared_from_this();
  (void)post([self, label = std::move(label), event]() mutable {
    {
      std::lock_guard lock(self->ui_mutex);
      if (!self->windows.contains(label)) return;
    }
    if (self->window_handler) {
      Window window(self, label);
      self->window_handler(window, event);
    }
    if (event.kind() == WindowEventKind::CloseRequested && !event.close_prevented()) self->destroy_window(label);
  });
}

void AppCore::destroy_window(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(ui_mutex);
    if (windows.erase(label) == 0) return;
    resources.erase(label);
    std::erase(window_order, label);
    last = windows.empty();
  }
  if (window_handler) {
    Window window(shared_from_this(), label);
    WindowEvent event(WindowEventKind::Destroyed);
    window_handler(window, event);
  }
  if (last) request_exit(std::nullopt);
}

void AppCore::request_exit(std::optional<int> code) {
  auto self = shared_from_this();
  (void)post([self, code] { self->process_exit_request(code); });
}

void AppCore::deliver_run_event(RunEvent& event) {
  AppHandle app(shared_from_this());
  for (auto& plugin : plugins_snapshot()) plugin->on_event(app, event);
  if (run_handler) run_handler(app, event);
}

void AppCore::process_exit_request(std::optional<int> code) {
  if (exiting) return;
  RunEvent request(RunEventKind::ExitRequested, code);
  deliver_run_event(request);
  if (request.exit_prevented()) return;

  exiting = true;
  int final_code = code.value_or(0);
  outcome = RunOutcome{final_code, final_code == kRestartExitCode};
  RunEvent exit_event(RunEventKind::Exit, final_code);
  deliver_run_event(exit_event);
  stop_bridge(outcome.restart);
  std::lock_guard lock(loop_mutex);
  loop_ended = true;
  loop_guard.reset();
  loop->stop();
}

void AppCore::dispatch_command(std::string command, std::shared_ptr<const nlohmann::json> args,
                               std::shared_ptr<const std::vector<RepeatedKey>> repeated_keys, InvokeCallback done) {
  auto slot = std::make_shared<InvokeSlot>(command, std::move(done));
  auto self = shared_from_this();
  boost::asio::post(executor, [self, command = std::move(command), args = std::move(args),
                               repeated_keys = std::move(repeated_keys), slot]() mutable {
    Invoke invoke{command, std::move(args), InvokeResolver(std::move(slot)), std::move(repeated_keys)};
    AppHandle app(self);
    bool handled = false;
    try {
      if (command.starts_with("plugin:")) {
        std::string_view rest = std::string_view(command).substr(7);
        auto bar = rest.find('|');
        if (bar != std::string_view::npos) {
          std::string_view name = rest.substr(0, bar);
          for (auto& plugin : self->plugins_snapshot()) {
            if (plugin->name() == name) {
              handled = plugin->handle_command(app, rest.substr(bar + 1), invoke);
              break;
            }
          }
        }
      } else {
        std::shared_ptr<CommandHandler> handler;
        {
          std::lock_guard lock(self->handlers_mutex);
          handler = self->command_handler;
        }
        if (handler && *handler) handled = (*handler)(app, invoke);
      }
    } catch (const std::exception& e) {
      invoke.resolver.reject("command " + short_excerpt(command, kQuotedInputBytes) + " failed: " + e.what());
      return;
    }
    if (!handled) invoke.resolver.reject("Command " + short_excerpt(command, kQuotedInputBytes) + " not found");
  });
}

void AppCore::stop_bridge(bool restarting) {
  std::shared_ptr<BridgeServer> bridge_server;
  {
    std::lock_guard lock(bridge_mutex);
    bridge_server = std::move(bridge);
  }
  if (bridge_server) bridge_server->stop(restarting);
}

void AppCore::release() {
  stop_bridge();
  if (exit_signal_watch) exit_signal_watch->stop();
  // Queued work, plugins and handlers may hold handles to this core; dropping them lets it go. The
  // managed state stays: background work may still ask for it until the process ends.
  std::unique_ptr<boost::asio::io_context> old_loop;
  {
    std::lock_guard lock(loop_mutex);
    loop_ended = true;
    loop_guard.reset();
    old_loop = std::move(loop);
  }
  old_loop.reset();
  std::vector<std::shared_ptr<Plugin>> old_plugins;
  std::shared_ptr<CommandHandler> old_handler;
  {
    std::lock_guard lock(handlers_mutex);
    old_plugins.swap(plugins);
    old_handler.swap(command_handler);
  }
  window_handler = {};
  setup_hook = {};
  run_handler = {};
  std::map<std::string, TrayState, std::less<>> old_trays;
  {
    std::lock_guard lock(ui_mutex);
    old_trays.swap(trays);
  }
  std::map<std::uint64_t, std::pair<std::string, EventListener>> old_listeners;
  {
    std::lock_guard lock(listener_mutex);
    old_listeners.swap(listeners);
  }
  std::map<std::uint64_t, std::shared_ptr<TrayWatcher>> old_tray_watchers;
  {
    std::lock_guard lock(tray_watch_mutex);
    old_tray_watchers.swap(tray_watchers);
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------------
// AppHandle

void AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mutex);
  if (!core_->states.emplace(type, std::move(value)).second) {
    app_impl::stop_on_programming_error("state for type '" + app_impl::demangled_name(type.name()) +
                                        "' is already being managed");
  }
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type, bool required) const {
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->states.find(type);
  if (it != core_->states.end()) return it->second;
  if (required) {
    app_impl::stop_on_programming_error("state() called before manage() for " +
                                        app_impl::demangled_name(type.name()));
  }
  return nullptr;
}

const AppConfig& AppHandle::config() const { return core_->config; }
const std::vector<std::string>& AppHandle::args() const { return core_->args; }
boost::asio::any_io_executor AppHandle::executor() const { return core_->executor; }
Result<std::filesystem::path> AppHandle::app_config_dir() const { return platform::app_config_dir(); }

Status AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  std::vector<EventListener> targets;
  {
    std::lock_guard lock(core_->listener_mutex);
    for (const auto& [id, entry] : core_->listeners) {
      if (entry.first == event) targets.push_back(entry.second);
    }
  }
  if (!targets.empty()) {
    const nlohmann::json plain(payload);
    for (const auto& listener : targets) listener(plain);
  }

  std::shared_ptr<detail::BridgeServer> bridge;
  {
    std::lock_guard lock(core_->bridge_mutex);
    bridge = core_->bridge;
  }
  if (bridge) bridge->broadcast_event(event, payload);
  return {};
}

std::uint64_t AppHandle::listen(std::string event, EventListener listener) const {
  std::lock_guard lock(core_->listener_mutex);
  std::uint64_t id = core_->next_listener_id++;
  core_->listeners.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void AppHandle::unlisten(std::uint64_t id) const {
  std::lock_guard lock(core_->listener_mutex);
  core_->listeners.erase(id);
}

void AppHandle::invoke(std::string command, const nlohmann::json& args, InvokeCallback done) const {
  auto arguments = std::make_shared<const nlohmann::json>(args.is_null() ? nlohmann::json::object() : args);
  core_->dispatch_command(std::move(command), std::move(arguments), nullptr, std::move(done));
}

Status AppHandle::run_on_main_thread(std::function<void()> work) const { return core_->post(std::move(work)); }

bool AppHandle::on_main_thread() const { return core_->main_thread.load() == std::this_thread::get_id(); }

void AppHandle::exit(int code) const { core_->request_exit(code); }
void AppHandle::restart() const { core_->request_exit(kRestartExitCode); }
std::stop_token AppHandle::quit_signal_token() const { return core_->quit_signal.get_token(); }
void AppHandle::cleanup_before_exit() const { core_->stop_bridge(); }

std::shared_ptr<const ChannelRoutes> AppHandle::channel_routes() const { return core_->channel_routes; }

std::optional<BridgeInfo> AppHandle::bridge_info() const {
  std::lock_guard lock(core_->bridge_mutex);
  if (!core_->bridge) return std::nullopt;
  return core_->bridge->info();
}

std::size_t AppHandle::bridge_clients() const {
  std::lock_guard lock(core_->bridge_mutex);
  return core_->bridge ? core_->bridge->clients() : 0;
}

std::size_t AppHandle::bridge_waiting_for_token() const {
  std::lock_guard lock(core_->bridge_mutex);
  return core_->bridge ? core_->bridge->waiting_for_token() : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Application

Application::Application(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;
Application::~Application() {
  if (core_) core_->release();
}

RunOutcome Application::run_until_exit(RunEventHandler handler) {
  detail::AppCore& core = *core_;
  core.main_thread = std::this_thread::get_id();
  core.run_handler = std::move(handler);
  RunEvent ready(RunEventKind::Ready, std::nullopt);
  core.deliver_run_event(ready);
  core.loop->run();
  RunOutcome outcome = core.outcome;
  core.release();
  return outcome;
}

int Application::run(RunEventHandler handler) {
  RunOutcome outcome = run_until_exit(std::move(handler));
  if (outcome.restart) {
    if (core_->restart_bare && !core_->args.empty()) detail::restart_process(core_->image, {core_->args.front()});
    detail::restart_process(core_->image, core_->args);
  }
  return outcome.code;
}

// ---------------------------------------------------------------------------------------------------------------
// AppBuilder

AppBuilder::AppBuilder(AppConfig config) : core_(std::make_shared<detail::AppCore>()) {
  core_->config = std::move(config);
}
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  std::lock_guard lock(core_->handlers_mutex);
  core_->plugins.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  core_->setup_hook = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  std::lock_guard lock(core_->handlers_mutex);
  core_->command_handler = std::make_shared<CommandHandler>(std::move(handler));
  return *this;
}
AppBuilder& AppBuilder::command_catalog(CommandCatalog catalog) {
  core_->command_catalog = std::move(catalog);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  core_->window_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::args(std::vector<std::string> args) {
  core_->args = std::move(args);
  return *this;
}
AppBuilder& AppBuilder::restart_bare() {
  core_->restart_bare = true;
  return *this;
}
AppBuilder& AppBuilder::executor(boost::asio::any_io_executor executor) {
  core_->executor = std::move(executor);
  return *this;
}
AppBuilder& AppBuilder::bridge(bool enabled) {
  core_->bridge_enabled = enabled;
  return *this;
}
AppBuilder& AppBuilder::bridge_limits(BridgeLimits limits) {
  core_->bridge_limits = limits;
  return *this;
}
AppBuilder& AppBuilder::exit_on_signals(std::vector<int> signals) {
  core_->exit_signals = std::move(signals);
  return *this;
}

Result<Application> AppBuilder::build() && {
  std::shared_ptr<detail::AppCore> core = std::move(core_);
  // Whatever fails below, the core must not keep the bridge or the plugins' handles alive.
  Application app(core);
  core->main_thread = std::this_thread::get_id();
  if (!core->executor) core->executor = Runtime::global().executor();
  if (core->args.empty()) core->args = app_impl::own_command_line();
  core->image = detail::started_image();
  core->monitor = virtual_monitor();
  if (!core->exit_signals.empty()) {
    core->exit_signal_watch = std::make_shared<detail::ExitSignalWatch>(core->executor, core);
    TAVRIN_RETURN_IF_ERROR(core->exit_signal_watch->start(core->exit_signals));
  }

  AppHandle handle(core);
  for (auto& plugin : core->plugins_snapshot()) {
    TAVRIN_RETURN_IF_ERROR(plugin->setup(handle), "plugin " + std::string(plugin->name()));
  }
  for (const auto& window : core->config.windows) {
    TAVRIN_RETURN_IF_ERROR(handle.create_window(window), "create window " + window.label);
  }
  if (core->bridge_enabled) {
    TAVRIN_ASSIGN_OR_RETURN(auto bridge, detail::BridgeServer::start(core), "start interface bridge");
    std::lock_guard lock(core->bridge_mutex);
    core->bridge = std::move(bridge);
  }
  if (core->setup_hook) TAVRIN_RETURN_IF_ERROR(core->setup_hook(handle), "setup");
  return app;
}

}  // namespace tavrin::platform::framework
