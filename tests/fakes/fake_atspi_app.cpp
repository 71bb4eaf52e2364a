#include "fakes/fake_atspi_app.hpp"

#include <gio/gio.h>

#include <future>

namespace tavrin::test {

namespace {

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.a11y.atspi.Accessible">
    <method name="GetRole"><arg type="u" direction="out"/></method>
    <method name="GetInterfaces"><arg type="as" direction="out"/></method>
    <method name="GetState"><arg type="au" direction="out"/></method>
    <method name="GetChildren"><arg type="a(so)" direction="out"/></method>
    <property name="Name" type="s" access="read"/>
    <property name="Description" type="s" access="read"/>
    <property name="ChildCount" type="i" access="read"/>
  </interface>
  <interface name="org.a11y.atspi.Text">
    <method name="GetText"><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="s" direction="out"/></method>
  </interface>
</node>)xml";

}  // namespace

struct FakeAtspiApp::Loop {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* info = nullptr;
  FakeAtspiApp* owner = nullptr;
};


FakeAtspiApp::FakeAtspiApp(std::string session_address, std::map<std::string, Element> elements)
    : elements_(std::move(elements)) {
  std::promise<std::string> named;
  auto ready = named.get_future();
  loop_ = new Loop;
  loop_->owner = this;
  thread_ = std::thread([this, address = std::move(session_address), named = std::move(named)]() mutable {
    loop_->context = g_main_context_new();
    g_main_context_push_thread_default(loop_->context);
    loop_->loop = g_main_loop_new(loop_->context, FALSE);
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* session = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    std::string accessibility;
    if (session != nullptr) {
      GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                    "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) {
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        accessibility = text;
        g_variant_unref(reply);
      }
      g_dbus_connection_close_sync(session, nullptr, nullptr);
      g_object_unref(session);
    }
    if (!accessibility.empty()) {
      loop_->connection = g_dbus_connection_new_for_address_sync(accessibility.c_str(), flags, nullptr, nullptr, nullptr);
    }
    if (loop_->connection == nullptr) {
      named.set_value("");
      g_main_context_pop_thread_default(loop_->context);
      return;
    }
    loop_->info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeAtspiApp*>(data);
          const Element& element = self->elements_.at(path);
          const std::string name = method;
          if (std::string(interface) == "org.a11y.atspi.Text" && name == "GetText") {
            self->text_reads_.fetch_add(1);
            gint32 start = 0, end = 0;
            g_variant_get(parameters, "(ii)", &start, &end);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", element.text.c_str()));
          } else if (name == "GetRole") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", element.role));
          } else if (name == "GetInterfaces") {
            const gchar* names[] = {"org.a11y.atspi.Accessible", "org.a11y.atspi.Text", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", names));
          } else if (name == "GetState") {
            GVariantBuilder states;
            g_variant_builder_init(&states, G_VARIANT_TYPE("au"));
            g_variant_builder_add(&states, "u", 0u);
            g_variant_builder_add(&states, "u", 0u);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(au)", &states));
          } else {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(so))", nullptr));
          }
        },
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* property, GError**,
           gpointer data) -> GVariant* {
          auto* self = static_cast<FakeAtspiApp*>(data);
          const Element& element = self->elements_.at(path);
          const std::string name = property;
          if (name == "Name") return g_variant_new_string(element.name.c_str());
          if (name == "ChildCount") return g_variant_new_int32(0);
          return g_variant_new_string("");
        },
        nullptr,
        {}};
    for (const auto& [path, element] : elements_) {
      for (GDBusInterfaceInfo** interface = loop_->info->interfaces; *interface != nullptr; ++interface) {
        g_dbus_connection_register_object(loop_->connection, path.c_str(), *interface, &vtable, this, nullptr, nullptr);
      }
    }
    named.set_value(g_dbus_connection_get_unique_name(loop_->connection));
    g_main_loop_run(loop_->loop);
    g_main_context_pop_thread_default(loop_->context);
  });
  bus_name_ = ready.get();
}

FakeAtspiApp::~FakeAtspiApp() {
  if (loop_->loop != nullptr) {
    g_main_context_invoke(loop_->context, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_->loop);
  }
  if (thread_.joinable()) thread_.join();
  if (loop_->connection != nullptr) {
    g_dbus_connection_close_sync(loop_->connection, nullptr, nullptr);
    g_object_unref(loop_->connection);
  }
  if (loop_->info != nullptr) g_dbus_node_info_unref(loop_->info);
  if (loop_->loop != nullptr) g_main_loop_unref(loop_->loop);
  if (loop_->context != nullptr) g_main_context_unref(loop_->context);
  delete loop_;
}

}  // namespace tavrin::test
