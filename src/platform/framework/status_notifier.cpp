// The tray published over GIO's GDBus directly rather than through an indicator library: those draw
// their menus with GTK, which would bring a toolkit and its main loop into a process that has no
// windows of its own; both protocols are a handful of properties, methods and signals.
#include "platform/framework/status_notifier.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "platform/app_icon.hpp"
#include "platform/framework/app_core.hpp"
#include "platform/framework/tray_menu.hpp"
#include "platform/session_bus.hpp"

namespace tavrin::platform::framework {

namespace sni_impl {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
 </interface>
</node>)xml";

const char* const kNoBridgeHint = "its menu stays reachable through tavrin-bridge --ui tray-menu";

// Owns the bus thread: a GLib main loop on a context of its own, on which every call from the bus and
// every publication runs. Everything below "bus thread only" is touched by that thread alone.
class TrayExport {
 public:
  TrayExport(std::weak_ptr<detail::AppCore> core, StatusNotifierOptions options,
             std::shared_ptr<TrayPublication> publication)
      : core_(std::move(core)),
        options_(std::move(options)),
        publication_(std::move(publication)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        cancel_(g_cancellable_new()) {}

  ~TrayExport() {
    stop();
    g_object_unref(cancel_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  TrayExport(const TrayExport&) = delete;
  TrayExport& operator=(const TrayExport&) = delete;

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    g_cancellable_cancel(cancel_);
    // Queued rather than called: a quit before the loop runs would be lost, and the run checks the flag
    // only before it starts.
    queue(
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<TrayExport*>(data)->loop_);
          return G_SOURCE_REMOVE;
        },
        this);
    thread_.join();
  }

  // From any thread: a tray changed; the bus thread publishes what the tray holds then.
  void tray_changed() {
    if (publish_queued_.exchange(true)) return;
    queue(&TrayExport::publish_now, this);
  }

 private:
  // Runs `work` on the bus thread, always from its loop: g_main_context_invoke would run it on the
  // calling thread whenever the loop is not running just then.
  void queue(GSourceFunc work, gpointer data) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, work, data, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  // ---- the bus thread

  void run() {
    g_main_context_push_thread_default(context_);
    start_connect();
    if (!stopping_) g_main_loop_run(loop_);
    g_cancellable_cancel(cancel_);
    disconnect();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  // Connecting waits for the bus to answer; done in the background, so that a bus that never answers
  // cannot hold up the program's exit.
  void start_connect() {
    const std::optional<std::string> address = options_.bus_address ? options_.bus_address : session_bus_address();
    if (!address) {
      unavailable(TrayHostState::no_session_bus,
                  "no session bus: DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus does not exist");
      return;
    }
    g_dbus_connection_new_for_address(address->c_str(),
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, cancel_, &TrayExport::on_connected, this);
  }

  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<TrayExport*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    if (self->stopping_) {
      if (bus != nullptr) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
      }
      if (error != nullptr) g_error_free(error);
      return;
    }
    if (bus == nullptr) {
      self->unavailable(TrayHostState::no_session_bus, "session bus: " + take_message(error));
      return;
    }
    self->bus_ = bus;
    if (self->export_objects()) self->publish();
  }

  bool export_objects() {
    GError* error = nullptr;
    // A bus that goes away must not end the program, GLib's default for a bus connection.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    g_signal_connect(bus_, "closed", G_CALLBACK(&TrayExport::on_closed), this);
    node_info_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node_info_ == nullptr) {
      unavailable(TrayHostState::refused, "tray interfaces: " + take_message(error));
      return false;
    }
    static const GDBusInterfaceVTable item_vtable = {&TrayExport::item_call, &TrayExport::item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {&TrayExport::menu_call, &TrayExport::menu_property, nullptr, {}};
    item_object_ = g_dbus_connection_register_object(bus_, kItemPath, node_info_->interfaces[0], &item_vtable, this,
                                                     nullptr, &error);
    if (item_object_ != 0) {
      menu_object_ = g_dbus_connection_register_object(bus_, kMenuPath, node_info_->interfaces[1], &menu_vtable, this,
                                                       nullptr, &error);
    }
    if (menu_object_ == 0) {
      unavailable(TrayHostState::refused, "export the tray: " + take_message(error));
      return false;
    }
    watcher_watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    &TrayExport::on_watcher_appeared, &TrayExport::on_watcher_vanished,
                                                    this, nullptr);
    return true;
  }

  void disconnect() {
    if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
    watcher_watch_ = 0;
    release_name();
    if (bus_ != nullptr) {
      if (item_object_ != 0) g_dbus_connection_unregister_object(bus_, item_object_);
      if (menu_object_ != 0) g_dbus_connection_unregister_object(bus_, menu_object_);
      g_signal_handlers_disconnect_by_data(bus_, this);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    item_object_ = menu_object_ = 0;
    bus_ = nullptr;
    if (node_info_ != nullptr) g_dbus_node_info_unref(node_info_);
    node_info_ = nullptr;
  }

  static std::string take_message(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
  }

  // The desktop shows no tray: said on standard error once per change of it in the login session (every
  // time in the log), and kept for the status report.
  void unavailable(TrayHostState state, std::string detail) {
    if (!told_unavailable_) {
      told_unavailable_ = true;
      const std::string line = "tray: the desktop shows no tray icon (" + detail + "); " + kNoBridgeHint;
      const bool repeat = options_.told_file && read_state_file(*options_.told_file, 4096).value_or("") == detail;
      // Said on the terminal straight away: the tray may find out before the log is set up.
      if (repeat) {
        log_line(LogLevel::warn, "", line, LogReach::log_only);
      } else {
        say_and_log(LogLevel::warn, line);
      }
      if (!repeat && options_.told_file) {
        ignore_error(atomic_write_file(*options_.told_file, detail, {.mode = 0600, .durable = false}),
                     "the line is only said again at the next start");
      }
    }
    publication_->set(TrayHostReport{state, std::move(detail)});
  }

  // A tray the desktop shows: its want is said again the next time it comes.
  void forget_told() {
    if (options_.told_file) ::unlink(options_.told_file->c_str());
  }

  std::optional<TraySnapshot> read_tray() const {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    std::lock_guard lock(core->ui_mutex);
    if (core->trays.empty()) return std::nullopt;
    return core->trays.begin()->second.snapshot;
  }

  static gboolean publish_now(gpointer data) {
    static_cast<TrayExport*>(data)->publish();
    return G_SOURCE_REMOVE;
  }

  void publish() {
    // Cleared before the read, so a change made while reading queues another pass.
    publish_queued_ = false;
    if (bus_ == nullptr) return;
    std::optional<TraySnapshot> now = read_tray();
    if (!now) {
      tray_.reset();
      release_name();
      return;
    }
    const bool fresh = !tray_ || tray_->id != now->id;
    std::vector<std::int32_t> changed;
    const MenuModel::Change menu_change =
        fresh || now->menu_revision != tray_->menu_revision ? menu_.replace(now->menu, changed) : MenuModel::Change::none;
    const bool icon_changed = fresh || now->icon != tray_->icon || now->icon_name != tray_->icon_name;
    const bool tooltip_changed = fresh || now->tooltip != tray_->tooltip;
    if (icon_changed) pixmaps_ = pixmaps_of(now->icon);
    tray_ = std::move(now);
    if (fresh) {
      own_name();
      return;
    }
    if (icon_changed) emit(kItemPath, kItemInterface, "NewIcon", nullptr);
    if (tooltip_changed) emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
    if (menu_change == MenuModel::Change::layout) {
      emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", menu_.revision(), 0));
    } else if (menu_change == MenuModel::Change::properties) {
      GVariantBuilder updated;
      g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
      for (std::int32_t id : changed) {
        g_variant_builder_add(&updated, "(i@a{sv})", id, node_properties(id, *menu_.node(id), {}));
      }
      emit(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
           g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr));
    }
  }

  void emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
    if (bus_ == nullptr) {
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_connection_emit_signal(bus_, nullptr, path, interface, signal, parameters, nullptr);
  }

  // ---- registration

  void own_name() {
    if (name_owner_ != 0) return;
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++name_serial_);
    name_owner_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                               &TrayExport::on_name_acquired, &TrayExport::on_name_lost, this, nullptr);
  }

  void release_name() {
    if (name_owner_ != 0) g_bus_unown_name(name_owner_);
    name_owner_ = 0;
    name_acquired_ = false;
  }

  void try_register() {
    if (!name_acquired_ || !watcher_present_ || bus_ == nullptr) return;
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
                           nullptr, &TrayExport::on_registered, this);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<TrayExport*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      self->publication_->set(TrayHostReport{TrayHostState::registered, {}});
      self->forget_told();
      return;
    }
    const std::string why = take_message(error);
    // A stop that closed the connection meanwhile is no refusal.
    if (self->bus_ == nullptr || g_dbus_connection_is_closed(G_DBUS_CONNECTION(source))) return;
    self->unavailable(TrayHostState::refused, "the StatusNotifierWatcher refused the tray icon: " + why);
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<TrayExport*>(data);
    self->name_acquired_ = true;
    self->try_register();
  }

  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
    auto* self = static_cast<TrayExport*>(data);
    self->name_acquired_ = false;
    if (self->bus_ != nullptr && !g_dbus_connection_is_closed(self->bus_)) {
      self->unavailable(TrayHostState::refused, std::string("the bus name ") + name + " could not be taken");
    }
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<TrayExport*>(data);
    self->watcher_present_ = true;
    self->try_register();
  }

  static void on_watcher_vanished(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* self = static_cast<TrayExport*>(data);
    self->watcher_present_ = false;
    if (bus == nullptr || g_dbus_connection_is_closed(bus)) return;
    self->unavailable(TrayHostState::no_watcher, "no StatusNotifierWatcher on the session bus");
  }

  static void on_closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
    auto* self = static_cast<TrayExport*>(data);
    std::string why = error != nullptr && error->message != nullptr ? error->message : "closed";
    self->unavailable(TrayHostState::no_session_bus, "the session bus went away: " + why);
  }

  // ---- the item

  static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayExport*>(data);
    auto core = self->core_.lock();
    Status done;
    if (!core || !self->tray_) {
      done = fail("the tray is gone");
    } else if (std::string_view(method) == "Activate") {
      // A host's activation is the icon's primary click, which a double click is elsewhere.
      done = detail::click_tray_icon(*core, self->tray_->id, MouseButton::Left, true);
    } else if (std::string_view(method) == "SecondaryActivate") {
      done = detail::click_tray_icon(*core, self->tray_->id, MouseButton::Middle, false);
    }
    // ContextMenu and Scroll: the host draws the menu itself, and scrolling means nothing here.
    if (!done) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 done.error().what().c_str());
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer data) {
    auto* self = static_cast<TrayExport*>(data);
    const std::string_view property(name);
    const std::string tray_id = self->tray_ ? self->tray_->id : std::string();
    const std::string icon_name = self->tray_ ? self->tray_->icon_name : std::string();
    const std::string tooltip = self->tray_ ? self->tray_->tooltip : std::string();
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(tray_id.c_str());
    if (property == "Title") {
      auto core = self->core_.lock();
      return g_variant_new_string(core ? core->config.product_name.c_str() : "");
    }
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconThemePath") {
      return g_variant_new_string(self->options_.icon_theme_dir ? self->options_.icon_theme_dir->c_str() : "");
    }
    if (property == "IconName") return g_variant_new_string(icon_name.c_str());
    if (property == "IconPixmap") return pixmap_array(self->pixmaps_);
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return empty_pixmaps();
    if (property == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", icon_name.c_str(), empty_pixmaps(), tooltip.c_str(), "");
    }
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the overlay and attention names, and the movie: none
  }

  // ---- the menu

  GVariant* layout(std::int32_t id, std::int32_t depth, const std::vector<std::string>& names) const {
    const MenuNode& node = *menu_.node(id);
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
      for (std::int32_t child : node.children) {
        g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, node_properties(id, node, names), &children);
  }

  Status click(std::int32_t id) {
    const MenuNode* node = menu_.node(id);
    if (node == nullptr || node->item_id.empty() || !tray_) return fail("no menu item with id " + std::to_string(id));
    auto core = core_.lock();
    if (!core) return fail("the tray is gone");
    // The same road as the bridge's click: the framework checks the item against its current menu.
    return detail::click_tray_menu(*core, tray_->id, node->item_id);
  }

  static void invalid(GDBusMethodInvocation* invocation, const std::string& text) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", text.c_str());
  }

  // The layout under a parent, to a depth, with the properties asked for.
  void get_layout(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 parent = 0, depth = -1;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    const std::vector<std::string> wanted_names = string_list(names);
    g_variant_unref(names);
    if (menu_.node(parent) == nullptr) return invalid(invocation, "no menu item with id " + std::to_string(parent));
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", menu_.revision(), layout(parent, depth, wanted_names)));
  }

  // The properties of the entries asked for.
  void get_group_properties(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    const std::vector<std::string> wanted_names = string_list(names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    // No ids asks for every entry.
    std::vector<std::int32_t> wanted_ids(list, list + count);
    if (wanted_ids.empty()) {
      for (const auto& [id, node] : menu_.nodes()) wanted_ids.push_back(id);
    }
    for (std::int32_t id : wanted_ids) {
      if (const MenuNode* node = menu_.node(id)) {
        g_variant_builder_add(&out, "(i@a{sv})", id, node_properties(id, *node, wanted_names));
      }
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  }

  // One property of one entry.
  void get_property(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    const MenuNode* node = menu_.node(id);
    GVariant* props = node != nullptr ? node_properties(id, *node, {property}) : nullptr;
    GVariant* value = props != nullptr ? g_variant_lookup_value(props, property, nullptr) : nullptr;
    if (props != nullptr) g_variant_unref(g_variant_ref_sink(props));
    if (value == nullptr) {
      return invalid(invocation, "menu item " + std::to_string(id) + " has no property " + property);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  }

  // A host's event on one entry; only a click acts.
  void menu_event(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* event_data = nullptr;
    guint32 timestamp = 0;
    g_variant_get(parameters, "(i&svu)", &id, &event, &event_data, &timestamp);
    g_variant_unref(event_data);
    // Hover, open and close tell nothing the menu acts on.
    if (std::string_view(event) == "clicked") {
      if (Status clicked = click(id); !clicked) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   clicked.error().what().c_str());
        return;
      }
    } else if (menu_.node(id) == nullptr) {
      return invalid(invocation, "no menu item with id " + std::to_string(id));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Several events at once; the answer lists the ids that were not found or whose click failed.
  void menu_event_group(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* event_data = nullptr;
    guint32 timestamp = 0;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, &event_data, &timestamp)) {
      g_variant_unref(event_data);
      const bool known = menu_.node(id) != nullptr;
      if (!known || (std::string_view(event) == "clicked" && !click(id))) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
  }

  // The menu never needs an update before it shows; the answer lists the ids not found.
  void about_to_show_group(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    gsize count = 0;
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gsize i = 0; i < count; ++i) {
      if (menu_.node(list[i]) == nullptr) g_variant_builder_add(&errors, "i", list[i]);
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
  }

  static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayExport*>(data);
    const std::string_view method(name);
    if (method == "GetLayout") return self->get_layout(parameters, invocation);
    if (method == "GetGroupProperties") return self->get_group_properties(parameters, invocation);
    if (method == "GetProperty") return self->get_property(parameters, invocation);
    if (method == "Event") return self->menu_event(parameters, invocation);
    if (method == "EventGroup") return self->menu_event_group(parameters, invocation);
    if (method == "AboutToShow") {
      // The menu is rebuilt whenever what it shows changes, so it is never behind.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      return;
    }
    if (method == "AboutToShowGroup") return self->about_to_show_group(parameters, invocation);
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", name);
  }

  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer data) {
    auto* self = static_cast<TrayExport*>(data);
    const std::string_view property(name);
    if (property == "Version") return g_variant_new_uint32(3);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("as"));
    if (self->options_.icon_theme_dir) g_variant_builder_add(&paths, "s", self->options_.icon_theme_dir->c_str());
    return g_variant_builder_end(&paths);
  }

  // Constant after construction.
  std::weak_ptr<detail::AppCore> core_;
  const StatusNotifierOptions options_;
  const std::shared_ptr<TrayPublication> publication_;
  GMainContext* const context_;
  GMainLoop* const loop_;
  GCancellable* const cancel_;  // the connection under way, cancelled by stop()
  std::thread thread_;          // started and joined by the plugin's thread
  std::atomic<bool> publish_queued_{false};
  std::atomic<bool> stopping_{false};

  // Bus thread only.
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_info_ = nullptr;
  guint item_object_ = 0;
  guint menu_object_ = 0;
  guint watcher_watch_ = 0;
  guint name_owner_ = 0;
  int name_serial_ = 0;
  std::string bus_name_;
  bool name_acquired_ = false;
  bool watcher_present_ = false;
  bool told_unavailable_ = false;
  std::optional<TraySnapshot> tray_;  // what is published
  MenuModel menu_;
  std::vector<Pixmap> pixmaps_;
};

class StatusNotifierPlugin : public Plugin {
 public:
  explicit StatusNotifierPlugin(StatusNotifierOptions options) : options_(std::move(options)) {}
  ~StatusNotifierPlugin() override { stop(); }

  std::string_view name() const override { return "status-notifier"; }

  Status setup(const AppHandle& app) override {
    auto publication = std::make_shared<TrayPublication>();
    app.manage(publication);
    export_ = std::make_shared<TrayExport>(app.core(), options_, publication);
    core_ = app.core();
    std::weak_ptr<TrayExport> target = export_;
    watch_ = app.watch_trays([target](std::string_view) {
      if (auto alive = target.lock()) alive->tray_changed();
    });
    export_->start();
    return {};
  }

  void on_event(const AppHandle&, RunEvent& event) override {
    if (event.kind() == RunEventKind::Exit) stop();
  }

 private:
  void stop() {
    if (auto core = core_.lock(); core && watch_ != 0) AppHandle(core).unwatch_trays(watch_);
    watch_ = 0;
    export_.reset();
  }

  StatusNotifierOptions options_;
  std::weak_ptr<detail::AppCore> core_;
  std::uint64_t watch_ = 0;
  std::shared_ptr<TrayExport> export_;
};

}  // namespace sni_impl

std::unique_ptr<Plugin> status_notifier_plugin(StatusNotifierOptions options) {
  return std::make_unique<sni_impl::StatusNotifierPlugin>(std::move(options));
}

}  // namespace tavrin::platform::framework
