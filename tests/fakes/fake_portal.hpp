// A stand-in for the desktop portal's file chooser on a session bus of a test's own: it owns
// org.freedesktop.portal.Desktop and answers every SaveFile as the portal does (a request object, then
// its Response signal) with the response and file it was given, keeping the request's options. Given
// kPortalHolds it takes the request and never answers, as a portal that dies with its dialog open; given
// kPortalGoesBeforeReply it leaves the bus with the call unanswered.
//
//   test::FakePortal portal(bus_address, 0, "file:///home/me/timeline.zip");
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/eventually.hpp"

namespace tavrin::test {

constexpr const char* kFileChooser = R"(<node><interface name="org.freedesktop.portal.FileChooser">
  <method name="SaveFile"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
</interface></node>)";

inline constexpr guint32 kPortalHolds = 0xFFFFFFFF;
inline constexpr guint32 kPortalGoesBeforeReply = 0xFFFFFFFE;

class FakePortal {
 public:
  FakePortal(const std::string& address, guint32 response, std::string uri)
      : response_(response), uri_(std::move(uri)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, address] {
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (bus_ != nullptr) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFileChooser, nullptr);
        static const GDBusInterfaceVTable vtable{&FakePortal::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // The stand-in before this one may still hold the name until the bus has seen its connection close.
        (void)eventually([&] {
          GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "RequestName",
                                                        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
          if (owned == nullptr) return false;
          guint32 reply = 0;
          g_variant_get(owned, "(u)", &reply);
          g_variant_unref(owned);
          return reply == 1 || reply == 4;  // the primary owner, or already it
        });
      }
      if (error) g_error_free(error);
      ready_ = true;
      g_main_loop_run(loop_);
      if (bus_ != nullptr) g_object_unref(bus_);
      g_main_context_pop_thread_default(context_);
    });
    (void)eventually([&] { return ready_.load(); });
  }
  ~FakePortal() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::string options;  // the last request's options, printed; read once `asked` is true
  std::atomic<bool> asked{false};

 private:
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    GVariant* options = g_variant_get_child_value(parameters, 2);
    gchar* printed = g_variant_print(options, FALSE);
    self->options = printed;
    g_free(printed);
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string name = sender + 1;
    for (char& c : name) c = c == '.' ? '_' : c;
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
    g_variant_unref(options);
    if (self->response_ == kPortalGoesBeforeReply) {
      // The bus answers the caller for it, with "no reply".
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(invocation);
      self->asked = true;
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    // The reply goes out on GDBus's worker thread: a test that closes the portal once it was asked would
    // otherwise close it before the reply left, and the caller would see no portal at all.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    self->asked = true;
    if (self->response_ == kPortalHolds) return;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!self->uri_.empty()) {
      const gchar* uris[] = {self->uri_.c_str(), nullptr};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    }
    g_dbus_connection_emit_signal(bus, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", self->response_, g_variant_builder_end(&results)), nullptr);
  }

  guint32 response_;
  std::string uri_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

}  // namespace tavrin::test
