// The tray on a Linux desktop: the first tray icon published on the session bus as a StatusNotifierItem
// with its menu over com.canonical.dbusmenu, the way KDE Plasma, XFCE, LXQt, Cinnamon, MATE and GNOME's
// AppIndicator extension show tray icons. The desktop's tray host reads the icon, tooltip and menu from
// the item and is told when they change; a click in that menu runs what `tavrin-bridge --ui tray-menu`
// runs. The item registers with the session's StatusNotifierWatcher, also with one that starts later.
//
//   builder.plugin(fw::status_notifier_plugin({.icon_theme_dir = platform::user_icon_theme_dir().value()}));
//   ...
//   auto published = app.state<fw::TrayPublication>()->report();   // what the desktop made of it
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/locked_value.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::platform::framework {

struct StatusNotifierOptions {
  // None: the user's session bus (never one started for the program).
  std::optional<std::string> bus_address;
  // The folder holding the icon theme the tray's icon name is found in, for hosts that look there.
  std::optional<std::filesystem::path> icon_theme_dir;
  // Where the desktop's want of a tray was last said on the terminal (a file of the login session's runtime
  // folder): a start, or the restart after a sign-in, that finds the same state there writes it to the log
  // alone. None: said on the terminal once per start.
  std::optional<std::filesystem::path> told_file;
};

// Where the tray stands on the desktop.
enum class TrayHostState {
  connecting,      // not known yet
  registered,      // the session's StatusNotifierWatcher took the item
  no_watcher,      // no StatusNotifierWatcher on the bus: the desktop shows no tray
  no_session_bus,  // no session bus to publish on
  refused,         // the watcher refused the item
};

struct TrayHostReport {
  TrayHostState state = TrayHostState::connecting;
  std::string detail;  // why, for the states that are not registered
};

// Managed state of the plugin below: the last report, read from any thread.
class TrayPublication {
 public:
  TrayHostReport report() const { return report_.get(); }
  void set(TrayHostReport report) { report_.set(std::move(report)); }

 private:
  LockedValue<TrayHostReport> report_;
};

// The plugin that publishes the tray; it registers a TrayPublication, and its bus thread ends with the
// application's final exit.
std::unique_ptr<Plugin> status_notifier_plugin(StatusNotifierOptions options = {});

}  // namespace tavrin::platform::framework
