#include "platform/notifications.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <gio/gio.h>
#include <libnotify/notify.h>

#include "platform/session_bus.hpp"

namespace tavrin::platform {

namespace {

std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Whether a session bus can be reached without starting one: GLib would otherwise launch a private bus
// (and leave it running) for a program that has none.
std::optional<std::string> missing_session_bus() {
  if (session_bus_address()) return std::nullopt;
  return "no session bus: DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus does not exist";
}

}  // namespace

// libnotify keeps one connection and one service proxy for the whole process; this record holds the
// session bus it uses, so that the bus going away never ends the program (GLib's default for a bus
// connection) and so that a closed bus is dropped and opened again. GLib's callbacks of that connection
// run on a main context of the record's own, pumped after every use: they hold references to the
// connection, and on a context nobody runs a closed bus would never be let go.
struct DesktopNotifier::Session {
  NotifierOptions options;
  std::mutex mutex;
  GMainContext* context = g_main_context_new();
  GDBusConnection* bus = nullptr;  // guarded by mutex

  void pump() {
    while (g_main_context_iteration(context, FALSE)) {
    }
  }

  void drop() {
    if (notify_is_initted()) notify_uninit();
    if (bus != nullptr) g_object_unref(bus);
    bus = nullptr;
    pump();
  }

  Status connect() {
    if (bus != nullptr && !g_dbus_connection_is_closed(bus)) return {};
    drop();
    if (auto missing = missing_session_bus()) return fail(*missing);
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return fail("session bus: " + take_message(error));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    if (!notify_init(options.app_name.c_str())) {
      drop();
      return fail("libnotify could not start");
    }
    return {};
  }

  Status show(const std::string& summary, const std::string& body) {
    TAVRIN_RETURN_IF_ERROR(connect());
    NotifyNotification* notification = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
    if (notification == nullptr) return fail("libnotify could not make the notification");
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    pump();
    if (!shown) {
      // libnotify keeps its proxy of the service; after a failure the next notification starts afresh.
      drop();
      return fail("notification service: " + take_message(error));
    }
    return {};
  }
};

DesktopNotifier::DesktopNotifier(NotifierOptions options) : session_(std::make_unique<Session>()) {
  session_->options = std::move(options);
}

DesktopNotifier::~DesktopNotifier() {
  std::lock_guard lock(session_->mutex);
  g_main_context_push_thread_default(session_->context);
  session_->drop();
  g_main_context_pop_thread_default(session_->context);
  g_main_context_unref(session_->context);
}

Status DesktopNotifier::show(std::string_view summary, std::string_view body) {
  std::lock_guard lock(session_->mutex);
  g_main_context_push_thread_default(session_->context);
  Status shown = session_->show(std::string(summary), std::string(body));
  g_main_context_pop_thread_default(session_->context);
  return shown;
}

}  // namespace tavrin::platform
