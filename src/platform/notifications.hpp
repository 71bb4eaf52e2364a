// Desktop notifications: one notification (summary and body) shown by the desktop's notification
// service on the session bus, through libnotify.
//
//   platform::DesktopNotifier notifier;              // app name "Tavrin"
//   Status shown = notifier.show("Tavrin", "An automation finished. Open Tavrin for details.");
//
// The session bus is the one DBUS_SESSION_BUS_ADDRESS names, else $XDG_RUNTIME_DIR/bus; without either
// nothing is started in its place (no bus is launched for the program). A bus that goes away later only
// fails the notifications shown while it is gone: the next one connects again.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::platform {

struct NotifierOptions {
  std::string app_name = "Tavrin";
};

class DesktopNotifier {
 public:
  explicit DesktopNotifier(NotifierOptions options = {});
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Blocks until the notification service accepted or refused the notification. Safe from any thread.
  [[nodiscard]] Status show(std::string_view summary, std::string_view body);

 private:
  struct Session;
  std::unique_ptr<Session> session_;
};

}  // namespace tavrin::platform
