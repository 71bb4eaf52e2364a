#include "platform/desktop_session.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#undef Status

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/x11/display/x_display.hpp"

namespace tavrin::platform {
namespace {

// "de_DE.UTF-8@euro" -> "de-DE"; none for "C", "POSIX" and the empty text.
std::string language_tag(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string tag(locale);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> out;
  auto add = [&out](std::string_view locale) {
    std::string tag = language_tag(locale);
    if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  };
  // The first of LC_ALL, LC_MESSAGES and LANG that is set decides the messages' locale; LANGUAGE lists
  // preferences before it, but only counts when that locale is not "C".
  std::string messages;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    messages = env(name);
    if (!messages.empty()) break;
  }
  const std::string first = language_tag(messages);
  if (!first.empty()) {
    const std::string list = env("LANGUAGE");
    std::size_t start = 0;
    while (start <= list.size()) {
      const std::size_t end = std::min(list.find(':', start), list.size());
      add(std::string_view(list).substr(start, end - start));
      start = end + 1;
    }
  }
  add(messages);
  return out;
}

namespace {

GVariant* call_login1(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                      GVariant* parameters, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.login1", path, interface, method, parameters,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000,
                                                nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return reply;
}

// logind's LockedHint of this process's session; none without a system bus, logind or a session.
std::optional<bool> session_locked() {
  std::string address = env("DBUS_SYSTEM_BUS_ADDRESS");
  if (address.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists("/run/dbus/system_bus_socket", ec)) return std::nullopt;
    address = "unix:path=/run/dbus/system_bus_socket";
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (bus == nullptr) return std::nullopt;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  std::optional<bool> locked;
  GVariant* session = call_login1(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSessionByPID",
                                  g_variant_new("(u)", guint32(::getpid())), "(o)");
  if (session != nullptr) {
    const gchar* path = nullptr;
    g_variant_get(session, "(&o)", &path);
    GVariant* hint = call_login1(bus, path, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), "(v)");
    if (hint != nullptr) {
      GVariant* inner = nullptr;
      g_variant_get(hint, "(v)", &inner);
      if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(inner);
      if (inner != nullptr) g_variant_unref(inner);
      g_variant_unref(hint);
    }
    g_variant_unref(session);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return locked;
}

// Milliseconds since the last input on the display, from the screen saver extension (0 without the
// extension); none when there is no display to open, so nothing could be shown or driven.
std::optional<std::uint64_t> idle_milliseconds() {
  static std::mutex mutex;
  // Not closed at exit: nothing is gained by it there. One whose server went away is let go and opened anew.
  static x11::XDisplay* connection = nullptr;
  static std::string opened_for;
  std::lock_guard lock(mutex);
  const std::string wanted = env("DISPLAY");
  if (wanted.empty()) return std::nullopt;
  if (connection != nullptr && (opened_for != wanted || connection->lost())) {
    delete connection;
    connection = nullptr;
  }
  if (connection == nullptr) {
    opened_for = wanted;
    auto opened = x11::open_x_display(wanted, "idle query");
    if (!opened) return std::nullopt;
    connection = opened->release();
  }
  Display* display = connection->get();
  int event_base = 0;
  int error_base = 0;
  if (!XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    return connection->lost() ? std::nullopt : std::optional<std::uint64_t>(0);
  }
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return 0;
  std::uint64_t idle = 0;
  x11::XErrorTrap trap(display);
  if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) != 0 && !trap.failed()) idle = info->idle;
  XFree(info);
  if (connection->lost()) return std::nullopt;
  return idle;
}

}  // namespace

InputDesktop read_input_desktop() {
  const std::optional<std::uint64_t> idle = idle_milliseconds();
  InputDesktop desktop;
  // The display is the input desktop here: one that cannot be opened counts as locked.
  desktop.unlocked = idle.has_value() && !session_locked().value_or(false);
  desktop.idle_seconds = idle.value_or(0) / 1000;
  return desktop;
}

}  // namespace tavrin::platform
