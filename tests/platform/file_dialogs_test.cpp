// The save dialog asked of a desktop portal on a session bus of the test's own (dbus-daemon and a stand-in
// FileChooser that answers as the portal does: a request object, then its Response signal), and the
// dialog program taken where no portal answers.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/file_dialogs.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::platform {
namespace {

constexpr const char* kFileChooser = R"(<node><interface name="org.freedesktop.portal.FileChooser">
  <method name="SaveFile"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
</interface></node>)";

// The stand-in portal: answers every SaveFile with `response` and, when chosen, `uri`; keeps the options.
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
        GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (owned != nullptr) g_variant_unref(owned);
      }
      if (error) g_error_free(error);
      ready_ = true;
      g_main_loop_run(loop_);
      if (bus_ != nullptr) g_object_unref(bus_);
      g_main_context_pop_thread_default(context_);
    });
    EXPECT_TRUE(test::eventually([&] { return ready_.load(); }));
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

  std::string options;  // the last request's options, printed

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
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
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

class SaveDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::missing_program({{"dbus-daemon", "dbus"}})) TAVRIN_PEER_MISSING(*why);
    address_ = "unix:path=" + (root_.path() / "bus").string();
    ProcessOptions options{.program = "dbus-daemon", .args = {"--session", "--nofork", "--address=" + address_}};
    options.stdin_mode = Stdio::null;
    options.stdout_mode = options.stderr_mode = Stdio::null;
    auto child = spawn_process(options);
    ASSERT_TRUE(child) << child.error().what();
    bus_.emplace(std::move(*child));
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(root_.path() / "bus"); }));
    // The dialog program where no portal answers: it says which file it would save.
    program_ = (root_.path() / "dialog").string();
    std::ofstream(program_) << "#!/bin/sh\necho " << (root_.path() / "from-zenity.zip").string() << "\n";
    ::chmod(program_.c_str(), 0700);
  }

  Result<std::optional<std::string>> ask(const std::string& address) {
    return show_save_dialog({.default_name = "timeline.zip", .filter_name = "ZIP", .extension = "zip"},
                            SaveDialogRoad{.bus_address = address, .program = program_});
  }

  test::TempDir root_;
  std::string address_;
  std::string program_;
  std::optional<ChildProcess> bus_;
};

TEST_F(SaveDialog, ThePortalAsksFirstAndItsAnswerIsTheDialogs) {
  {
    FakePortal portal(address_, 0, "file:///home/me/My%20exports/timeline.zip");
    auto chosen = ask(address_);
    ASSERT_TRUE(chosen) << chosen.error().what();
    EXPECT_EQ(*chosen, "/home/me/My exports/timeline.zip");
    EXPECT_NE(portal.options.find("'current_name': <'timeline.zip'>"), std::string::npos) << portal.options;
    EXPECT_NE(portal.options.find("'filters': <[('ZIP', [(uint32 0, '*.zip')])]>"), std::string::npos) << portal.options;
  }
  {
    FakePortal portal(address_, 1, "");
    auto dismissed = ask(address_);
    ASSERT_TRUE(dismissed) << dismissed.error().what();
    EXPECT_FALSE(*dismissed);
  }
  {
    FakePortal portal(address_, 2, "");
    auto broken = ask(address_);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().what(), "the save dialog failed with response 2");
  }
}

TEST_F(SaveDialog, WithoutAPortalTheDialogProgramAnswers) {
  const std::string from_program = (root_.path() / "from-zenity.zip").string();
  for (const std::string& address : {address_, std::string("unix:path=/nonexistent/bus"), std::string()}) {
    auto chosen = ask(address);
    ASSERT_TRUE(chosen) << address << ": " << chosen.error().what();
    EXPECT_EQ(*chosen, from_program) << address;
  }
}

}  // namespace
}  // namespace tavrin::platform
