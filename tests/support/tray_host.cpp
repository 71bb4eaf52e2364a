#include "support/tray_host.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gio/gio.h>

#include "support/run_program.hpp"

namespace tavrin::test {

namespace {

constexpr const char* kWatcherXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>)xml";

std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

nlohmann::json to_json(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    nlohmann::json out = to_json(inner);
    g_variant_unref(inner);
    return out;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    return g_variant_get_string(value, nullptr);
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(value) != FALSE;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
  // Pixels: their count and the first pixel's bytes, enough to tell sizes and byte order apart.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
    gsize size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
    nlohmann::json head = nlohmann::json::array();
    for (gsize i = 0; i < size && i < 4; ++i) head.push_back(bytes[i]);
    return nlohmann::json{{"size", size}, {"head", head}};
  }
  if (g_variant_is_container(value)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("a{sv}"))) {
      nlohmann::json out = nlohmann::json::object();
      GVariantIter iter;
      g_variant_iter_init(&iter, value);
      const gchar* key = nullptr;
      GVariant* item = nullptr;
      while (g_variant_iter_next(&iter, "{&sv}", &key, &item)) {
        out[key] = to_json(item);
        g_variant_unref(item);
      }
      return out;
    }
    nlohmann::json out = nlohmann::json::array();
    for (gsize i = 0; i < g_variant_n_children(value); ++i) {
      GVariant* child = g_variant_get_child_value(value, i);
      out.push_back(to_json(child));
      g_variant_unref(child);
    }
    return out;
  }
  return nullptr;
}

// (ia{sv}av) as {"id", "props", "children"}.
nlohmann::json layout_node(GVariant* node) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  nlohmann::json out{{"id", id}, {"props", to_json(props)}, {"children", nlohmann::json::array()}};
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    out["children"].push_back(layout_node(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

}  // namespace

struct TrayHost::State {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* watcher_info = nullptr;
  guint watcher_object = 0;
  guint signal_subscription = 0;
  std::thread thread;
  std::string failure;

  mutable std::mutex mutex;  // guards the three lists
  std::vector<std::string> registered;
  std::vector<std::string> signals;
  std::vector<std::string> updated_labels;

  // Runs `work` on the host's thread and waits for it: objects and subscriptions belong to the context
  // that was the thread's default when they were made.
  template <class F>
  void on_thread(F work) {
    struct Call {
      F* work;
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
    } call{&work, {}, {}, false};
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          (*c->work)();
          std::lock_guard lock(c->m);
          c->done = true;
          c->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        &call, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
    std::unique_lock lock(call.m);
    call.cv.wait(lock, [&] { return call.done; });
  }

  GVariant* call(const std::string& service, const char* path, const char* interface, const char* method,
                 GVariant* parameters, const char* reply_type, std::string& error) const {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, service.c_str(), path, interface, method, parameters,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &raw);
    if (reply == nullptr) error = take_message(raw);
    return reply;
  }
};

TrayHost::TrayHost(const std::string& bus_address) : state_(std::make_unique<State>()) {
  GError* error = nullptr;
  state_->bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (state_->bus == nullptr) {
    state_->failure = "connect to the bus: " + take_message(error);
    return;
  }
  g_dbus_connection_set_exit_on_close(state_->bus, FALSE);
  state_->thread = std::thread([state = state_.get()] {
    g_main_context_push_thread_default(state->context);
    g_main_loop_run(state->loop);
    g_main_context_pop_thread_default(state->context);
  });
  // Every item's signals, whoever sends them.
  state_->on_thread([state = state_.get()] {
    state->signal_subscription = g_dbus_connection_signal_subscribe(
        state->bus, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* signal,
           GVariant* parameters, gpointer data) {
          auto* s = static_cast<State*>(data);
          const std::string_view iface(interface);
          if (iface != "org.kde.StatusNotifierItem" && iface != "com.canonical.dbusmenu") return;
          std::lock_guard lock(s->mutex);
          s->signals.emplace_back(signal);
          if (std::string_view(signal) != "ItemsPropertiesUpdated") return;
          GVariantIter* updated = nullptr;
          g_variant_get(parameters, "(a(ia{sv})a(ias))", &updated, nullptr);
          gint32 id = 0;
          GVariant* props = nullptr;
          while (g_variant_iter_next(updated, "(i@a{sv})", &id, &props)) {
            const gchar* label = nullptr;
            if (g_variant_lookup(props, "label", "&s", &label)) s->updated_labels.emplace_back(label);
            g_variant_unref(props);
          }
          g_variant_iter_free(updated);
        },
        state, nullptr);
  });
}

TrayHost::~TrayHost() {
  if (state_->thread.joinable()) {
    state_->on_thread([state = state_.get()] {
      if (state->signal_subscription != 0) g_dbus_connection_signal_unsubscribe(state->bus, state->signal_subscription);
      if (state->watcher_object != 0) g_dbus_connection_unregister_object(state->bus, state->watcher_object);
    });
    g_main_loop_quit(state_->loop);
    state_->thread.join();
  }
  if (state_->bus != nullptr) {
    g_dbus_connection_close_sync(state_->bus, nullptr, nullptr);
    g_object_unref(state_->bus);
  }
  while (g_main_context_iteration(state_->context, FALSE)) {
  }
  if (state_->watcher_info != nullptr) g_dbus_node_info_unref(state_->watcher_info);
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

namespace {
constexpr const char* kOwnProcess = "TAVRIN_TEST_TRAY_HOST_PROCESS";
}

bool TrayHost::in_own_process() { return std::getenv(kOwnProcess) != nullptr; }
void TrayHost::run_alone() { run_this_test_alone({}, {{kOwnProcess, "1"}}); }

bool TrayHost::ready() const { return state_->bus != nullptr; }
const std::string& TrayHost::failure() const { return state_->failure; }

Status TrayHost::start_watcher() {
  GError* error = nullptr;
  state_->watcher_info = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  if (state_->watcher_info == nullptr) return fail("watcher interface: " + take_message(error));
  std::string failed;
  state_->on_thread([&, state = state_.get()] {
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* s = static_cast<State*>(data);
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            std::lock_guard lock(s->mutex);
            s->registered.emplace_back(service);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer data) -> GVariant* {
          auto* s = static_cast<State*>(data);
          const std::string_view property(name);
          if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (property == "ProtocolVersion") return g_variant_new_int32(0);
          GVariantBuilder items;
          g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
          std::lock_guard lock(s->mutex);
          for (const auto& item : s->registered) g_variant_builder_add(&items, "s", item.c_str());
          return g_variant_builder_end(&items);
        },
        nullptr,
        {}};
    GError* raw = nullptr;
    state->watcher_object = g_dbus_connection_register_object(
        state->bus, "/StatusNotifierWatcher", state->watcher_info->interfaces[0], &vtable, state, nullptr, &raw);
    if (state->watcher_object == 0) failed = "export the watcher: " + take_message(raw);
  });
  if (!failed.empty()) return fail(failed);
  std::string call_error;
  GVariant* reply = state_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                 g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), "(u)",
                                 call_error);
  if (reply == nullptr) return fail("take the watcher's name: " + call_error);
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer != 1) return fail("the watcher's name is taken (RequestName answered " + std::to_string(answer) + ")");
  return {};
}

std::vector<std::string> TrayHost::registered() const {
  std::lock_guard lock(state_->mutex);
  return state_->registered;
}

std::vector<std::string> TrayHost::item_signals() const {
  std::lock_guard lock(state_->mutex);
  return state_->signals;
}

std::vector<std::string> TrayHost::updated_labels() const {
  std::lock_guard lock(state_->mutex);
  return state_->updated_labels;
}

Result<nlohmann::json> TrayHost::layout(const std::string& service) const {
  std::string error;
  GVariant* reply = state_->call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))", error);
  if (reply == nullptr) return fail("GetLayout: " + error);
  guint32 revision = 0;
  GVariant* node = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &node);
  nlohmann::json out{{"revision", revision}, {"layout", layout_node(node)}};
  g_variant_unref(node);
  g_variant_unref(reply);
  return out;
}

Status TrayHost::click(const std::string& service, int id) const {
  std::string error;
  GVariant* reply = state_->call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, error);
  if (reply == nullptr) return fail(error);
  g_variant_unref(reply);
  return {};
}

Status TrayHost::activate(const std::string& service) const {
  std::string error;
  GVariant* reply = state_->call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                 g_variant_new("(ii)", 0, 0), nullptr, error);
  if (reply == nullptr) return fail(error);
  g_variant_unref(reply);
  return {};
}

Result<nlohmann::json> TrayHost::item_property(const std::string& service, const std::string& name) const {
  std::string error;
  GVariant* reply = state_->call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)", error);
  if (reply == nullptr) return fail("Get " + name + ": " + error);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  nlohmann::json out = to_json(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

int TrayHost::find_label(const nlohmann::json& node, const std::string& label) {
  for (const auto& child : node.value("children", nlohmann::json::array())) {
    if (child.at("props").value("label", "") == label) return child.at("id").get<int>();
    if (int found = find_label(child, label); found >= 0) return found;
  }
  return -1;
}

std::vector<std::string> TrayHost::labels(const nlohmann::json& node) {
  std::vector<std::string> out;
  for (const auto& child : node.value("children", nlohmann::json::array())) {
    const auto& props = child.at("props");
    if (props.value("type", "") == "separator") {
      out.emplace_back("-");
      continue;
    }
    std::string text = props.value("label", "");
    if (!props.value("enabled", true)) text += " (disabled)";
    if (props.contains("toggle-state")) text += props.at("toggle-state") == 1 ? " [x]" : " [ ]";
    if (props.value("children-display", "") == "submenu") {
      text += " [";
      bool first = true;
      for (const std::string& inner : labels(child)) {
        text += (first ? "" : ", ") + inner;
        first = false;
      }
      text += "]";
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace tavrin::test
