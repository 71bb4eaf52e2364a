// The framework's plugin layers: notifications, dialogs, launch at login, deep links, global shortcuts,
// the opener, process exit and restart, and the updater's hooks. Each plugin registers its state
// object with the application, so the program (and its tests) reach it with app.state<Notifications>()
// and the like and can see what it did. Commands "plugin:<name>|<command>" reach the same operations
// from the interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::platform::framework {

// What the plugins remember of what they did (notifications shown, dialogs answered, targets opened)
// is for `--ui inspect` and the tests; a program that runs for weeks keeps only the latest of each.
inline constexpr std::size_t kPluginHistoryLimit = 100;

// ---- Notifications ("notification") -------------------------------------------------------------------------

struct Notification {
  std::string title;
  std::string body;
  friend bool operator==(const Notification&, const Notification&) = default;
};

// On this headless platform a notification is recorded; shown() lists the latest kPluginHistoryLimit in order.
class Notifications {
 public:
  [[nodiscard]] Status show(Notification notification);
  std::vector<Notification> shown() const;
  // Makes every later show() fail with this text (none: succeed again); stands for a notification
  // service that refuses.
  void set_failure(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::vector<Notification> shown_;
  std::optional<std::string> failure_;
};

std::unique_ptr<Plugin> notification_plugin();

// ---- Dialogs ("dialog") ---------------------------------------------------------------------------------------

enum class DialogKind { Info, Warning, Error };

struct DialogRequest {
  enum class Type { Message, Confirm };
  Type type = Type::Message;
  std::string title;
  std::string text;
  DialogKind kind = DialogKind::Info;
};

struct DialogRecord {
  DialogRequest request;
  bool answer = true;  // OK (true) or Cancel
};

// Dialogs are answered by a responder: the one set with set_responder, else the answer that
// TAVRIN_DIALOG_ANSWER names ("ok" or "cancel"; OK when unset).
class Dialogs {
 public:
  using Responder = std::function<bool(const DialogRequest&)>;

  // A message box; the only answer is OK.
  void message(std::string title, std::string text, DialogKind kind = DialogKind::Info);
  // OK and Cancel; true for OK.
  bool confirm(std::string title, std::string text, DialogKind kind = DialogKind::Info);
  void set_responder(Responder responder);
  std::vector<DialogRecord> history() const;

 private:
  bool answer(DialogRequest request);

  mutable std::mutex mutex_;
  Responder responder_;
  std::vector<DialogRecord> history_;
};

std::unique_ptr<Plugin> dialog_plugin();

// ---- Launch at login ("autostart") --------------------------------------------------------------------------

// Where launch at login is kept; the default store writes the desktop session's autostart entry.
class LaunchAtLoginStore {
 public:
  virtual ~LaunchAtLoginStore() = default;
  [[nodiscard]] virtual Result<bool> is_enabled() = 0;
  // `command` is the program path followed by its arguments.
  [[nodiscard]] virtual Status enable(const std::vector<std::string>& command) = 0;
  [[nodiscard]] virtual Status disable() = 0;
};

class AutoLaunchManager {
 public:
  AutoLaunchManager(std::shared_ptr<LaunchAtLoginStore> store, std::vector<std::string> command);
  [[nodiscard]] Result<bool> is_enabled() const;
  [[nodiscard]] Status enable() const;
  [[nodiscard]] Status disable() const;
  const std::vector<std::string>& command() const { return command_; }

 private:
  std::shared_ptr<LaunchAtLoginStore> store_;
  std::vector<std::string> command_;
};

// Launches this program at login with `extra_args` after its path. A null store means the default one.
std::unique_ptr<Plugin> autostart_plugin(std::vector<std::string> extra_args = {},
                                         std::shared_ptr<LaunchAtLoginStore> store = nullptr);

// ---- Deep links ("deep-link") -------------------------------------------------------------------------------

// Where a URL scheme is registered as handled by this program; the default one writes the desktop
// session's scheme-handler entry.
class SchemeRegistrar {
 public:
  virtual ~SchemeRegistrar() = default;
  [[nodiscard]] virtual Status register_scheme(std::string_view scheme, const std::vector<std::string>& command) = 0;
  [[nodiscard]] virtual Result<bool> is_registered(std::string_view scheme) = 0;
};

using DeepLinkHandler = std::function<void(const AppHandle&, const std::vector<std::string>& urls)>;

class DeepLinks {
 public:
  DeepLinks(std::shared_ptr<detail::AppCore> core, std::vector<std::string> schemes,
            std::shared_ptr<SchemeRegistrar> registrar);

  const std::vector<std::string>& schemes() const { return schemes_; }
  [[nodiscard]] Status register_scheme(std::string_view scheme) const;
  [[nodiscard]] Result<bool> is_registered(std::string_view scheme) const;
  // Handlers get every URL opened with one of the configured schemes, on the main thread.
  void on_open_urls(DeepLinkHandler handler);
  // The system hands URLs to the program. URLs of other schemes are refused.
  [[nodiscard]] Status open_urls(std::vector<std::string> urls);
  std::vector<std::string> received() const;

 private:
  std::weak_ptr<detail::AppCore> core_;
  std::vector<std::string> schemes_;
  std::shared_ptr<SchemeRegistrar> registrar_;
  mutable std::mutex mutex_;
  std::vector<DeepLinkHandler> handlers_;
  std::vector<std::string> received_;
};

// Registers each scheme at set-up; a registration failure is written to standard error and does not
// stop the program. A null registrar means the default one.
std::unique_ptr<Plugin> deep_link_plugin(std::vector<std::string> schemes,
                                         std::shared_ptr<SchemeRegistrar> registrar = nullptr);

// ---- Global shortcuts ("global-shortcut") -------------------------------------------------------------------

enum ShortcutModifier : std::uint32_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

// A key with modifiers, parsed from text such as "Escape", "Ctrl+Shift+K" or "CommandOrControl+Q".
struct Shortcut {
  std::uint32_t modifiers = 0;
  std::string key;  // canonical: "Escape", "K", "F5", "Digit1", "Space", ...

  [[nodiscard]] static Result<Shortcut> parse(std::string_view text);
  // Canonical text: modifiers in the order Ctrl, Alt, Shift, Super, then the key ("Ctrl+Shift+K").
  std::string to_string() const;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutState { Pressed, Released };

using ShortcutHandler = std::function<void(const AppHandle&, const Shortcut&, ShortcutState)>;

// Where the keys come from: the desktop session's own grab of a shortcut (the X server's, say). The back
// end calls its delivery function, on a thread of its own, for each press and release of a grabbed
// shortcut; without a back end shortcuts are only bookkeeping and press() stands for the user.
class ShortcutBackend {
 public:
  using Delivery = std::function<void(const Shortcut&, ShortcutState)>;
  virtual ~ShortcutBackend() = default;
  // Set once, before the first grab.
  virtual void set_delivery(Delivery delivery) = 0;
  [[nodiscard]] virtual Status grab(const Shortcut& shortcut) = 0;
  [[nodiscard]] virtual Status ungrab(const Shortcut& shortcut) = 0;
};

// The X server's key grabs on the root window of `display` (empty: $DISPLAY).
[[nodiscard]] Result<std::shared_ptr<ShortcutBackend>> x11_shortcut_backend(const std::string& display = {});

class GlobalShortcuts {
 public:
  GlobalShortcuts(std::shared_ptr<detail::AppCore> core, ShortcutHandler handler,
                  std::shared_ptr<ShortcutBackend> backend = nullptr);

  // Registering one twice, or unregistering one that is not registered, is an error; so is a grab or an
  // ungrab the back end refuses, which leaves the shortcut as it was.
  [[nodiscard]] Status register_shortcut(std::string_view keys);
  [[nodiscard]] Status unregister(std::string_view keys);
  void unregister_all();
  bool is_registered(std::string_view keys) const;
  std::vector<Shortcut> registered() const;
  // The user presses and releases the keys: the handler sees Pressed, then Released, on the main
  // thread. Keys that are not registered reach nobody and are refused.
  [[nodiscard]] Status press(std::string_view keys);

 private:
  void deliver(Shortcut shortcut, ShortcutState state);

  std::weak_ptr<detail::AppCore> core_;
  ShortcutHandler handler_;
  std::shared_ptr<ShortcutBackend> backend_;
  mutable std::mutex mutex_;
  std::vector<Shortcut> registered_;
};

// A null back end means the session's own: the X server's when $DISPLAY names one that answers, else none.
std::unique_ptr<Plugin> global_shortcut_plugin(ShortcutHandler handler, std::shared_ptr<ShortcutBackend> backend = nullptr);

// ---- Opener ("opener") and shell ("shell") ------------------------------------------------------------------

// Hands a URL or a path to the system's handler. `launch` defaults to the platform opener.
class Opener {
 public:
  using Launch = std::function<Status(const std::string& target)>;
  explicit Opener(Launch launch = {});

  // Web, mail and phone links only (http, https, mailto, tel); anything else is refused with a text
  // that says so, before the handler sees it.
  [[nodiscard]] Status open_url(std::string_view url);
  // An existing file or folder named by its full path. The "open_path" command of the window narrows
  // this to the program's own data and configuration folders.
  [[nodiscard]] Status open_path(const std::filesystem::path& path);
  // What was handed over successfully, in order: the latest kPluginHistoryLimit.
  std::vector<std::string> opened() const;

 private:
  [[nodiscard]] Status open(std::string target);

  Launch launch_;
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

std::unique_ptr<Plugin> opener_plugin(Opener::Launch launch = {});
// The shell plugin opens links outside the program through the same opener; its state is Shell.
class Shell : public Opener {
 public:
  using Opener::Opener;
};
std::unique_ptr<Plugin> shell_plugin(Opener::Launch launch = {});

// ---- Process ("process") ------------------------------------------------------------------------------------

// Commands "exit" ({"code": n}) and "restart", the interface's way to the application's exit requests.
std::unique_ptr<Plugin> process_plugin();

// ---- Updater ("updater") ------------------------------------------------------------------------------------

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string public_key;  // minisign, Base64
};

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string date;
  std::optional<std::string> body;  // release notes, when the release has any
  std::string download_url;
  std::string signature;
  std::string raw_json;  // the release document as received
};

using UpdateProgress = std::function<void(std::size_t chunk_length, std::optional<std::size_t> content_length)>;

// Until the update transport sets its hooks, a check finds no update and there is nothing to install.
class Updater {
 public:
  using CheckHook = std::function<Task<Result<std::optional<UpdateInfo>>>(const UpdaterConfig&)>;
  using InstallHook = std::function<Task<Status>(const UpdaterConfig&, const UpdateInfo&, UpdateProgress)>;

  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  const UpdaterConfig& config() const { return config_; }
  void set_hooks(CheckHook check, InstallHook install);
  Task<Result<std::optional<UpdateInfo>>> check() const;
  Task<Status> download_and_install(const UpdateInfo& update, UpdateProgress progress = {}) const;

 private:
  UpdaterConfig config_;
  mutable std::mutex mutex_;
  CheckHook check_;
  InstallHook install_;
};

std::unique_ptr<Plugin> updater_plugin(UpdaterConfig config);

}  // namespace tavrin::platform::framework
