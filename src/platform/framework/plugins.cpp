#include "platform/framework/plugins.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/framework/app_core.hpp"
#include "platform/framework/system_backends.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::platform::framework {

namespace plugins_impl {

// A plugin made of a set-up step and a command table.
class FunctionPlugin : public Plugin {
 public:
  using Setup = std::function<Status(const AppHandle&)>;
  using Command = std::function<bool(const AppHandle&, std::string_view, Invoke&)>;

  FunctionPlugin(std::string name, Setup setup, Command command)
      : name_(std::move(name)), setup_(std::move(setup)), command_(std::move(command)) {}

  std::string_view name() const override { return name_; }
  Status setup(const AppHandle& app) override { return setup_ ? setup_(app) : Status{}; }
  bool handle_command(const AppHandle& app, std::string_view command, Invoke& invoke) override {
    return command_ && command_(app, command, invoke);
  }

 private:
  std::string name_;
  Setup setup_;
  Command command_;
};

std::string string_arg(const Invoke& invoke, const char* key) {
  const auto& args = invoke.arguments();
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

void answer(const Invoke& invoke, const Status& status) {
  if (status) {
    invoke.resolver.resolve(nullptr);
  } else {
    invoke.resolver.reject(status.error().what());
  }
}

std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::uint32_t> modifier_of(const std::string& name) {
  static const std::map<std::string, std::uint32_t, std::less<>> kModifiers = {
      {"shift", kShift},           {"ctrl", kControl},           {"control", kControl},
      {"cmdorctrl", kControl},     {"commandorcontrol", kControl}, {"cmdorcontrol", kControl},
      {"commandorctrl", kControl}, {"alt", kAlt},                {"option", kAlt},
      {"super", kSuper},           {"meta", kSuper},             {"cmd", kSuper},
      {"command", kSuper},         {"win", kSuper}};
  auto it = kModifiers.find(name);
  if (it == kModifiers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> canonical_key(const std::string& raw) {
  static const std::map<std::string, std::string, std::less<>> kNamed = {
      {"esc", "Escape"},       {"escape", "Escape"},         {"enter", "Enter"},       {"return", "Enter"},
      {"space", "Space"},      {"tab", "Tab"},               {"backspace", "Backspace"}, {"delete", "Delete"},
      {"del", "Delete"},       {"insert", "Insert"},         {"home", "Home"},         {"end", "End"},
      {"pageup", "PageUp"},    {"pagedown", "PageDown"},     {"up", "ArrowUp"},        {"arrowup", "ArrowUp"},
      {"down", "ArrowDown"},   {"arrowdown", "ArrowDown"},   {"left", "ArrowLeft"},    {"arrowleft", "ArrowLeft"},
      {"right", "ArrowRight"}, {"arrowright", "ArrowRight"}};
  std::string name = ascii_lower(raw);
  if (auto it = kNamed.find(name); it != kNamed.end()) return it->second;
  if (name.size() == 1 && std::isgraph(static_cast<unsigned char>(name[0]))) {
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (char c : name.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24 && name[1] != '0') return "F" + std::to_string(n);
  }
  return std::nullopt;
}

std::string self_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : path.string();
}

// Appends and drops the oldest entries beyond the history limit.
template <typename T>
void remember(std::vector<T>& history, T entry) {
  history.push_back(std::move(entry));
  if (history.size() > kPluginHistoryLimit) {
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - kPluginHistoryLimit));
  }
}

}  // namespace plugins_impl

// ---- Notifications ----------------------------------------------------------------------------------------------

Status Notifications::show(Notification notification) {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  plugins_impl::remember(shown_, std::move(notification));
  return {};
}

std::vector<Notification> Notifications::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void Notifications::set_failure(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::unique_ptr<Plugin> notification_plugin() {
  return std::make_unique<plugins_impl::FunctionPlugin>(
      "notification",
      [](const AppHandle& app) -> Status {
        app.manage(std::make_shared<Notifications>());
        return {};
      },
      [](const AppHandle& app, std::string_view command, Invoke& invoke) {
        if (command == "is_permission_granted") {
          invoke.resolver.resolve(true);
        } else if (command == "request_permission") {
          invoke.resolver.resolve("granted");
        } else if (command == "notify") {
          plugins_impl::answer(invoke, app.state<Notifications>()->show(Notification{
                                           plugins_impl::string_arg(invoke, "title"),
                                           plugins_impl::string_arg(invoke, "body")}));
        } else {
          return false;
        }
        return true;
      });
}

// ---- Dialogs ----------------------------------------------------------------------------------------------------

bool Dialogs::answer(DialogRequest request) {
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    responder = responder_;
  }
  bool ok = true;
  if (responder) {
    ok = responder(request);
  } else if (const char* preset = std::getenv("TAVRIN_DIALOG_ANSWER"); preset && ascii_lower(preset) == "cancel") {
    ok = false;
  }
  // A message box has only OK.
  if (request.type == DialogRequest::Type::Message) ok = true;
  std::lock_guard lock(mutex_);
  plugins_impl::remember(history_, DialogRecord{std::move(request), ok});
  return ok;
}

void Dialogs::message(std::string title, std::string text, DialogKind kind) {
  answer(DialogRequest{DialogRequest::Type::Message, std::move(title), std::move(text), kind});
}

bool Dialogs::confirm(std::string title, std::string text, DialogKind kind) {
  return answer(DialogRequest{DialogRequest::Type::Confirm, std::move(title), std::move(text), kind});
}

void Dialogs::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<DialogRecord> Dialogs::history() const {
  std::lock_guard lock(mutex_);
  return history_;
}

std::unique_ptr<Plugin> dialog_plugin() {
  return std::make_unique<plugins_impl::FunctionPlugin>(
      "dialog",
      [](const AppHandle& app) -> Status {
        app.manage(std::make_shared<Dialogs>());
        return {};
      },
      [](const AppHandle& app, std::string_view command, Invoke& invoke) {
        auto kind_of = [&] {
          std::string kind = plugins_impl::string_arg(invoke, "kind");
          return kind == "error" ? DialogKind::Error : kind == "warning" ? DialogKind::Warning : DialogKind::Info;
        };
        if (command == "message") {
          app.state<Dialogs>()->message(plugins_impl::string_arg(invoke, "title"),
                                        plugins_impl::string_arg(invoke, "message"), kind_of());
          invoke.resolver.resolve(nullptr);
        } else if (command == "confirm") {
          invoke.resolver.resolve(app.state<Dialogs>()->confirm(plugins_impl::string_arg(invoke, "title"),
                                                                plugins_impl::string_arg(invoke, "message"),
                                                                kind_of()));
        } else {
          return false;
        }
        return true;
      });
}

// ---- Launch at login --------------------------------------------------------------------------------------------

AutoLaunchManager::AutoLaunchManager(std::shared_ptr<LaunchAtLoginStore> store, std::vector<std::string> command)
    : store_(std::move(store)), command_(std::move(command)) {}

Result<bool> AutoLaunchManager::is_enabled() const { return store_->is_enabled(); }
Status AutoLaunchManager::enable() const { return store_->enable(command_); }
Status AutoLaunchManager::disable() const { return store_->disable(); }

std::unique_ptr<Plugin> autostart_plugin(std::vector<std::string> extra_args, std::shared_ptr<LaunchAtLoginStore> store) {
  return std::make_unique<plugins_impl::FunctionPlugin>(
      "autostart",
      [extra_args = std::move(extra_args), store = std::move(store)](const AppHandle& app) -> Status {
        std::vector<std::string> command{plugins_impl::self_executable()};
        command.insert(command.end(), extra_args.begin(), extra_args.end());
        auto chosen = store ? store : default_launch_at_login_store();
        app.manage(std::make_shared<AutoLaunchManager>(std::move(chosen), std::move(command)));
        return {};
      },
      [](const AppHandle& app, std::string_view command, Invoke& invoke) {
        auto manager = app.state<AutoLaunchManager>();
        if (command == "enable") {
          plugins_impl::answer(invoke, manager->enable());
        } else if (command == "disable") {
          plugins_impl::answer(invoke, manager->disable());
        } else if (command == "is_enabled") {
          auto enabled = manager->is_enabled();
          if (enabled) {
            invoke.resolver.resolve(*enabled);
          } else {
            invoke.resolver.reject(enabled.error().what());
          }
        } else {
          return false;
        }
        return true;
      });
}

// ---- Deep links -------------------------------------------------------------------------------------------------

DeepLinks::DeepLinks(std::shared_ptr<detail::AppCore> core, std::vector<std::string> schemes,
                     std::shared_ptr<SchemeRegistrar> registrar)
    : core_(core), schemes_(std::move(schemes)), registrar_(std::move(registrar)) {}

Status DeepLinks::register_scheme(std::string_view scheme) const {
  return registrar_->register_scheme(scheme, {plugins_impl::self_executable()});
}

Result<bool> DeepLinks::is_registered(std::string_view scheme) const { return registrar_->is_registered(scheme); }

void DeepLinks::on_open_urls(DeepLinkHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

Status DeepLinks::open_urls(std::vector<std::string> urls) {
  for (const auto& url : urls) {
    auto colon = url.find(':');
    std::string scheme = ascii_lower(std::string_view(url).substr(0, colon));
    if (colon == std::string::npos || std::find(schemes_.begin(), schemes_.end(), scheme) == schemes_.end()) {
      return fail("unsupported deep link: " + short_excerpt(url, kQuotedInputBytes), "invalid_input");
    }
  }
  std::vector<DeepLinkHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    received_.insert(received_.end(), urls.begin(), urls.end());
    handlers = handlers_;
  }
  auto core = core_.lock();
  if (!core) return fail("the application has ended");
  return core->post([core, handlers = std::move(handlers), urls = std::move(urls)] {
    AppHandle app(core);
    for (const auto& handler : handlers) handler(app, urls);
  });
}

std::vector<std::string> DeepLinks::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::unique_ptr<Plugin> deep_link_plugin(std::vector<std::string> schemes, std::shared_ptr<SchemeRegistrar> registrar) {
  return std::make_unique<plugins_impl::FunctionPlugin>(
      "deep-link",
      [schemes = std::move(schemes), registrar = std::move(registrar)](const AppHandle& app) -> Status {
        auto links = std::make_shared<DeepLinks>(app.core(), schemes, registrar ? registrar : default_scheme_registrar());
        for (const auto& scheme : links->schemes()) {
          if (auto st = links->register_scheme(scheme); !st) {
            print_stderr_line("[platform] deep-link registration for " + scheme + " failed: " + st.error().what());
          }
        }
        app.manage(std::move(links));
        return {};
      },
      nullptr);
}

// ---- Global shortcuts -------------------------------------------------------------------------------------------

Result<Shortcut> Shortcut::parse(std::string_view text) {
  auto invalid = [&] { return fail("invalid shortcut: " + short_excerpt(text, kQuotedInputBytes), "invalid_input"); };
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    parts.push_back(plugins_impl::trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut shortcut;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto modifier = plugins_impl::modifier_of(ascii_lower(parts[i]));
    if (!modifier) return invalid();
    shortcut.modifiers |= *modifier;
  }
  auto key = plugins_impl::canonical_key(parts.back());
  if (!key) return invalid();
  shortcut.key = std::move(*key);
  return shortcut;
}

std::string Shortcut::to_string() const {
  std::string out;
  if (modifiers & kControl) out += "Ctrl+";
  if (modifiers & kAlt) out += "Alt+";
  if (modifiers & kShift) out += "Shift+";
  if (modifiers & kSuper) out += "Super+";
  return out + key;
}

GlobalShortcuts::GlobalShortcuts(std::shared_ptr<detail::AppCore> core, ShortcutHandler handler,
                                 std::shared_ptr<ShortcutBackend> backend)
    : core_(core), handler_(std::move(handler)), backend_(std::move(backend)) {
  if (backend_) {
    std::weak_ptr<detail::AppCore> weak_core = core_;
    ShortcutHandler handler_copy = handler_;
    // The back end outlives nothing of ours that it could reach: it holds the core weakly.
    backend_->set_delivery([weak_core, handler_copy](const Shortcut& shortcut, ShortcutState state) {
      auto core = weak_core.lock();
      if (!core || !handler_copy) return;
      (void)core->post([core, handler_copy, shortcut, state] { handler_copy(AppHandle(core), shortcut, state); });
    });
  }
}

Status GlobalShortcuts::register_shortcut(std::string_view keys) {
  TAVRIN_ASSIGN_OR_RETURN(Shortcut shortcut, Shortcut::parse(keys));
  std::lock_guard lock(mutex_);
  if (std::find(registered_.begin(), registered_.end(), shortcut) != registered_.end()) {
    return fail("shortcut already registered: " + shortcut.to_string());
  }
  if (backend_) TAVRIN_RETURN_IF_ERROR(backend_->grab(shortcut));
  registered_.push_back(std::move(shortcut));
  return {};
}

Status GlobalShortcuts::unregister(std::string_view keys) {
  TAVRIN_ASSIGN_OR_RETURN(Shortcut shortcut, Shortcut::parse(keys));
  std::lock_guard lock(mutex_);
  auto it = std::find(registered_.begin(), registered_.end(), shortcut);
  if (it == registered_.end()) return fail("shortcut not registered: " + shortcut.to_string());
  if (backend_) TAVRIN_RETURN_IF_ERROR(backend_->ungrab(shortcut));
  registered_.erase(it);
  return {};
}

void GlobalShortcuts::unregister_all() {
  std::lock_guard lock(mutex_);
  if (backend_) {
    for (const auto& shortcut : registered_) (void)backend_->ungrab(shortcut);
  }
  registered_.clear();
}

bool GlobalShortcuts::is_registered(std::string_view keys) const {
  auto shortcut = Shortcut::parse(keys);
  if (!shortcut) return false;
  std::lock_guard lock(mutex_);
  return std::find(registered_.begin(), registered_.end(), *shortcut) != registered_.end();
}

std::vector<Shortcut> GlobalShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

Status GlobalShortcuts::press(std::string_view keys) {
  TAVRIN_ASSIGN_OR_RETURN(Shortcut shortcut, Shortcut::parse(keys));
  if (!is_registered(keys)) return fail("shortcut not registered: " + shortcut.to_string());
  auto core = core_.lock();
  if (!core) return fail("the application has ended");
  if (!handler_) return {};
  return core->post([core, handler = handler_, shortcut = std::move(shortcut)] {
    AppHandle app(core);
    handler(app, shortcut, ShortcutState::Pressed);
    handler(app, shortcut, ShortcutState::Released);
  });
}

std::unique_ptr<Plugin> global_shortcut_plugin(ShortcutHandler handler, std::shared_ptr<ShortcutBackend> backend) {
  return std::make_unique<plugins_impl::FunctionPlugin>(
      "global-shortcut",
      [handler = std::move(handler), backend = std::move(backend)](const AppHandle& app) -> Status {
        app.manage(std::make_shared<GlobalShortcuts>(app.core(), handler, backend ? backend : default_shortcut_backend()));
        return {};
      },
      [](const AppHandle& app, std::string_view command, Invoke& invoke) {
        auto shortcuts = app.state<GlobalShortcuts>();
        std::string keys = plugins_impl::string_arg(invoke, "shortcut");
        if (command == "register") {
          plugins_impl::answer(invoke, shortcuts->register_shortcut(keys));
        } else if (command == "unregister") {
          plugins_impl::answer(invoke, shortcuts->unregister(keys));
        } else if (command == "is_registered") {
          invoke.resolver.resolve(shortcuts->is_registered(keys));
        } else {
          return false;
        }
        return true;
      });
}

// ---- Opener and shell -------------------------------------------------------------------------------------------

Opener::Opener(Launch launch) : launch_(launch ? std::move(launch) : Launch(open_with_system)) {}

Status Opener::open(std::string target) {
  TAVRIN_RETURN_IF_ERROR(launch_(target));
  std::lock_guard lock(mutex_);
  plugins_impl::remember(opened_, std::move(target));
  return {};
}

namespace {

constexpr std::string_view kLinkRefused =
    "Only web, mail and phone links (http, https, mailto, tel) can be opened outside Tavrin";
constexpr std::string_view kPathRefused = "Only an existing file or folder, named by its full path, can be opened";
constexpr std::string_view kForeignPathRefused = "Tavrin opens only its own files and folders from its window";

bool has_control_or_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

bool is_openable_link(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || has_control_or_space(url)) return false;
  const std::string scheme = ascii_lower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2;
  return (scheme == "mailto" || scheme == "tel") && !rest.empty();
}

// Whether `path`, with its links resolved, lies inside `folder` (also resolved).
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code ec;
  const auto resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const auto base = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  auto [end_of_base, end_of_path] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
  return end_of_base == base.end();
}

// The interface may open only what is ours: the data folder (logs, exports) and the configuration folder.
bool is_own_path(const std::filesystem::path& path) {
  for (auto folder : {app_data_root(), app_config_dir()}) {
    if (folder && lies_inside(path, *folder)) return true;
  }
  return false;
}

}  // namespace

Status Opener::open_url(std::string_view url) {
  if (!is_openable_link(url)) return fail(std::string(kLinkRefused), "invalid_input");
  return open(std::string(url));
}

Status Opener::open_path(const std::filesystem::path& path) {
  std::error_code ec;
  const std::string text = path.string();
  if (!path.is_absolute() || text.find('\0') != std::string::npos || text.starts_with('-') ||
      !std::filesystem::exists(path, ec)) {
    return fail(std::string(kPathRefused), "invalid_input");
  }
  return open(text);
}

std::vector<std::string> Opener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::unique_ptr<Plugin> opener_plugin(Opener::Launch launch) {
  return std::make_unique<plugins_impl::FunctionPlugin>(
      "opener",
      [launch = std::move(launch)](const AppHandle& app) -> Status {
        app.manage(std::make_shared<Opener>(launch));
        return {};
      },
      [](const AppHandle& app, std::string_view command, Invoke& invoke) {
        auto opener = app.state<Opener>();
        if (command == "open_url") {
          plugins_impl::answer(invoke, opener->open_url(plugins_impl::string_arg(invoke, "url")));
        } else if (command == "open_path") {
          const std::filesystem::path path = plugins_impl::string_arg(invoke, "path");
          if (path.is_absolute() && !is_own_path(path)) {
            plugins_impl::answer(invoke, Status(fail(std::string(kForeignPathRefused), "permission_denied")));
          } else {
            plugins_impl::answer(invoke, opener->open_path(path));
          }
        } else {
          return false;
        }
        return true;
      });
}

std::unique_ptr<Plugin> shell_plugin(Opener::Launch launch) {
  return std::make_unique<plugins_impl::FunctionPlugin>(
      "shell",
      [launch = std::move(launch)](const AppHandle& app) -> Status {
        app.manage(std::make_shared<Shell>(launch));
        return {};
      },
      [](const AppHandle& app, std::string_view command, Invoke& invoke) {
        if (command != "open") return false;
        plugins_impl::answer(invoke, app.state<Shell>()->open_url(plugins_impl::string_arg(invoke, "path")));
        return true;
      });
}

// ---- Process ----------------------------------------------------------------------------------------------------

std::unique_ptr<Plugin> process_plugin() {
  return std::make_unique<plugins_impl::FunctionPlugin>(
      "process", nullptr, [](const AppHandle& app, std::string_view command, Invoke& invoke) {
        if (command == "exit") {
          const auto& args = invoke.arguments();
          int code = 0;
          if (auto it = args.find("code"); it != args.end() && it->is_number_integer()) code = it->get<int>();
          invoke.resolver.resolve(nullptr);
          app.exit(code);
        } else if (command == "restart") {
          invoke.resolver.resolve(nullptr);
          app.restart();
        } else {
          return false;
        }
        return true;
      });
}

// ---- Updater ----------------------------------------------------------------------------------------------------

void Updater::set_hooks(CheckHook check, InstallHook install) {
  std::lock_guard lock(mutex_);
  check_ = std::move(check);
  install_ = std::move(install);
}

Task<Result<std::optional<UpdateInfo>>> Updater::check() const {
  CheckHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = check_;
  }
  if (!hook) co_return std::optional<UpdateInfo>{};
  co_return co_await hook(config_);
}

Task<Status> Updater::download_and_install(const UpdateInfo& update, UpdateProgress progress) const {
  InstallHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = install_;
  }
  if (!hook) co_return fail("no update to install");
  co_return co_await hook(config_, update, std::move(progress));
}

std::unique_ptr<Plugin> updater_plugin(UpdaterConfig config) {
  return std::make_unique<plugins_impl::FunctionPlugin>(
      "updater",
      [config = std::move(config)](const AppHandle& app) -> Status {
        app.manage(std::make_shared<Updater>(config));
        return {};
      },
      [](const AppHandle& app, std::string_view command, Invoke& invoke) {
        if (command != "check") return false;
        auto updater = app.state<Updater>();
        spawn(app.executor(), [](std::shared_ptr<Updater> updater, InvokeResolver resolver) -> Task<void> {
          auto found = co_await updater->check();
          if (!found) {
            resolver.reject(found.error().what());
          } else if (!*found) {
            resolver.resolve(nullptr);
          } else {
            const UpdateInfo& u = **found;
            resolver.resolve(nlohmann::json{{"version", u.version},
                                            {"currentVersion", u.current_version},
                                            {"date", u.date},
                                            {"body", u.body ? nlohmann::json(*u.body) : nlohmann::json(nullptr)}});
          }
        }(std::move(updater), invoke.resolver), "updater check");
        return true;
      });
}

}  // namespace tavrin::platform::framework
