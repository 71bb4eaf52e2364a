#include "platform/desktop_session.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/shape.h>
#undef Status

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/text.hpp"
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
    // A name that is not UTF-8 is no language name, and no JSON text could carry it.
    if (tag.empty() || !is_valid_utf8(tag)) return;
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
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
  // The last reference closes it; a close of its own would queue the "closed" signal on the default main
  // context, which nothing runs, and keep the connection alive for good.
  g_object_unref(bus);
  return locked;
}

struct ScreenArea {
  long left = 0, top = 0, right = 0, bottom = 0;
  bool within(const ScreenArea& other) const {
    return left >= other.left && top >= other.top && right <= other.right && bottom <= other.bottom;
  }
};

// What the user looks at: the monitors, each clipped to the screen (a monitor left over from a larger
// screen size may lie outside it), or the whole screen without them.
std::vector<ScreenArea> visible_areas(Display* display, Window root) {
  XWindowAttributes screen{};
  if (XGetWindowAttributes(display, root, &screen) == 0) return {};
  const ScreenArea whole{0, 0, screen.width, screen.height};
  std::vector<ScreenArea> out;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(display, &event_base, &error_base) != 0) {
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count)) {
      for (int i = 0; i < count; ++i) {
        const ScreenArea area{std::max<long>(monitors[i].x, 0), std::max<long>(monitors[i].y, 0),
                        std::min<long>(long(monitors[i].x) + monitors[i].width, whole.right),
                        std::min<long>(long(monitors[i].y) + monitors[i].height, whole.bottom)};
        if (area.right > area.left && area.bottom > area.top) out.push_back(area);
      }
      XRRFreeMonitors(monitors);
    }
  }
  if (out.empty()) out.push_back(whole);
  return out;
}

// A locker's window: shown, left alone by the window manager, and taking the input where it lies (the
// program's own overlays let every click through).
std::optional<ScreenArea> locker_area(Display* display, Window window, bool shape) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0) return std::nullopt;
  if (attributes.map_state != IsViewable || !attributes.override_redirect || attributes.c_class != InputOutput) {
    return std::nullopt;
  }
  if (shape) {
    int count = 0, ordering = 0;
    XRectangle* input = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
    if (input != nullptr) XFree(input);
    if (count == 0) return std::nullopt;
  }
  return ScreenArea{attributes.x, attributes.y, long(attributes.x) + attributes.width, long(attributes.y) + attributes.height};
}

bool screen_is_covered(Display* display) {
  x11::XErrorTrap trap(display);
  const Window root = DefaultRootWindow(display);
  // The server's own screen saver is left out: it draws no window, and the first input ends it.
  int event_base = 0, error_base = 0;
  const bool shape = XShapeQueryExtension(display, &event_base, &error_base) != 0;
  std::vector<ScreenArea> lockers;
  Window root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root_back, &parent, &children, &count) != 0 && children != nullptr) {
    for (unsigned int i = 0; i < count; ++i) {
      if (auto area = locker_area(display, children[i], shape)) lockers.push_back(*area);
    }
    XFree(children);
  }
  if (lockers.empty()) return false;
  const std::vector<ScreenArea> areas = visible_areas(display, root);
  const bool all = !areas.empty() && std::all_of(areas.begin(), areas.end(), [&](const ScreenArea& area) {
    return std::any_of(lockers.begin(), lockers.end(), [&](const ScreenArea& locker) { return area.within(locker); });
  });
  return all && !trap.failed();
}

struct DisplayFacts {
  std::uint64_t idle_milliseconds = 0;
  bool covered = false;
};

// Milliseconds since the last input on the display, from the screen saver extension (0 without the
// extension), and whether the screen is covered; none when there is no display to open, so nothing could
// be shown or driven.
std::optional<DisplayFacts> display_facts() {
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
  DisplayFacts facts;
  facts.covered = screen_is_covered(display);
  if (!XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    return connection->lost() ? std::nullopt : std::optional<DisplayFacts>(facts);
  }
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return facts;
  x11::XErrorTrap trap(display);
  if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) != 0 && !trap.failed()) {
    facts.idle_milliseconds = info->idle;
  }
  XFree(info);
  if (connection->lost()) return std::nullopt;
  return facts;
}

}  // namespace

InputDesktop read_input_desktop() {
  const std::optional<DisplayFacts> facts = display_facts();
  InputDesktop desktop;
  // The display is the input desktop here: one that cannot be opened counts as locked, and so does one
  // whose screen a locker covers (keys sent then would go into the locker's password field).
  desktop.unlocked = facts.has_value() && !facts->covered && !session_locked().value_or(false);
  desktop.idle_seconds = facts ? facts->idle_milliseconds / 1000 : 0;
  return desktop;
}

bool screen_covered(Display* display) { return screen_is_covered(display); }

bool screen_covered(const std::string& display) {
  auto opened = x11::open_x_display(display, "screen cover query");
  if (!opened) return false;
  return screen_is_covered((*opened)->get());
}

}  // namespace tavrin::platform
