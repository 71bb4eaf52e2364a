#include "platform/atspi/bus_calls.hpp"

#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace tavrin::platform::atspi::bus_calls {

std::expected<Variant, CallError> call(GDBusConnection* connection, const std::string& bus, const std::string& path,
                                       const char* interface, const char* method, GVariant* parameters,
                                       const char* reply_type, std::chrono::milliseconds timeout) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, bus.c_str(), path.c_str(), interface, method, parameters,
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<gint>(timeout.count()), nullptr, &raw);
  if (reply == nullptr) {
    std::unique_ptr<GError, ErrorDeleter> error(raw);
    CallError failure{error ? error->message : "no reply"};
    if (error) {
      gchar* remote = g_dbus_error_get_remote_error(error.get());
      if (remote != nullptr) {
        const std::string name = remote;
        failure.unsupported = name == "org.freedesktop.DBus.Error.UnknownMethod" ||
                              name == "org.freedesktop.DBus.Error.UnknownInterface" ||
                              name == "org.freedesktop.DBus.Error.UnknownObject" ||
                              name == "org.freedesktop.DBus.Error.NotSupported";
        g_free(remote);
      }
      if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) failure.unsupported = true;
      failure.no_owner = g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
      failure.wrong_type = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT);
    }
    return std::unexpected(std::move(failure));
  }
  return Variant(reply);
}


gint32 text_range_end(std::optional<gint32> count, std::size_t limit) {
  const bool unbounded = limit >= std::size_t(std::numeric_limits<gint32>::max());
  if (count && *count >= 0 && (unbounded || std::size_t(*count) < limit)) return *count;
  return unbounded ? -1 : gint32(limit);
}

std::optional<gint32> character_count_of(const Variant& reply) {
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  std::optional<gint32> count;
  if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) count = g_variant_get_int32(inner);
  if (inner != nullptr) g_variant_unref(inner);
  return count;
}

std::vector<Variant> call_all(GDBusConnection* connection, const std::vector<Request>& requests,
                              std::chrono::milliseconds timeout) {
  struct Slot {
    Variant reply;
    const char* type = nullptr;
    int* remaining = nullptr;
  };
  std::vector<Slot> slots(requests.size());
  int remaining = 0;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& request = requests[i];
    GDBusMessage* message = g_dbus_message_new_method_call(request.bus.c_str(), request.path.c_str(), request.interface,
                                                          request.method);
    if (request.parameters != nullptr) g_dbus_message_set_body(message, request.parameters);
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
    slots[i].type = request.reply_type;
    slots[i].remaining = &remaining;
    ++remaining;
    g_dbus_connection_send_message_with_reply(
        connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* slot = static_cast<Slot*>(data);
          GError* error = nullptr;
          GDBusMessage* reply =
              g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error != nullptr) g_error_free(error);
          if (reply != nullptr) {
            GVariant* body = g_dbus_message_get_body(reply);
            if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN && body != nullptr &&
                g_variant_is_of_type(body, G_VARIANT_TYPE(slot->type))) {
              slot->reply = Variant(g_variant_ref(body));
            }
            g_object_unref(reply);
          }
          --*slot->remaining;
        },
        &slots[i]);
    g_object_unref(message);
  }
  while (remaining > 0) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  std::vector<Variant> out;
  out.reserve(slots.size());
  for (Slot& slot : slots) out.push_back(std::move(slot.reply));
  return out;
}

GDBusConnection* connect_to(const std::string& address, bool message_bus) {
  GError* raw = nullptr;
  const auto flags = static_cast<GDBusConnectionFlags>(
      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | (message_bus ? G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION : 0));
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &raw);
  if (raw != nullptr) g_error_free(raw);
  if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

void release(GDBusConnection* connection) {
  if (connection != nullptr) g_object_unref(connection);
}

std::optional<std::string> accessibility_bus_address(const AtspiBuses& buses, std::chrono::milliseconds timeout) {
  if (buses.accessibility && !buses.accessibility->empty()) return buses.accessibility;
  if (!buses.session || buses.session->empty()) return std::nullopt;
  GDBusConnection* bus = connect_to(*buses.session, true);
  if (bus == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (auto reply = call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)", timeout)) {
    const gchar* text = nullptr;
    g_variant_get(reply->get(), "(&s)", &text);
    if (text != nullptr && *text != '\0') out = text;
  }
  release(bus);
  return out;
}

std::vector<AccessibleRef> refs_of(GVariant* array, const AccessibleRef& like) {
  std::vector<AccessibleRef> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "(&s&o)", &bus, &path)) {
    // A null reference is how the protocol writes "nobody".
    if (std::strcmp(path, "/org/a11y/atspi/null") == 0) continue;
    out.push_back(AccessibleRef{bus, path, like.window, like.dx, like.dy});
  }
  return out;
}

std::uint64_t state_bits(GVariant* states_reply) {
  GVariant* states = g_variant_get_child_value(states_reply, 0);
  gsize count = 0;
  const auto* words = static_cast<const guint32*>(g_variant_get_fixed_array(states, &count, sizeof(guint32)));
  std::uint64_t bits = 0;
  if (count > 0) bits |= words[0];
  if (count > 1) bits |= std::uint64_t(words[1]) << 32;
  g_variant_unref(states);
  return bits;
}

bool has_state(GVariant* states_reply, std::uint32_t state) {
  GVariant* states = g_variant_get_child_value(states_reply, 0);
  gsize count = 0;
  const auto* words = static_cast<const guint32*>(g_variant_get_fixed_array(states, &count, sizeof(guint32)));
  bool set = false;
  if (state / 32 < count) set = (words[state / 32] >> (state % 32)) & 1u;
  g_variant_unref(states);
  return set;
}

std::string string_property(GVariant* dict, const char* key) {
  const gchar* text = nullptr;
  if (g_variant_lookup(dict, key, "&s", &text) && text != nullptr) return text;
  return {};
}

bool holds_value(std::uint32_t role) {
  switch (role) {
    case kRoleText: case kRoleEntry: case kRoleSpinButton: case kRoleSlider: case kRoleComboBox: case kRoleLabel:
    case kRoleStatic: case kRoleCaption: case kRoleDocumentFrame: case kRoleDocumentText: case kRoleDocumentWeb:
    case kRoleDocumentEmail: case kRoleDocumentSpreadsheet: case kRoleDocumentPresentation: case kRoleTerminal:
    case kRoleScrollBar: case kRoleProgressBar: case kRoleLevelBar: case kRoleHeading: case kRoleLink:
    case kRoleTableCell: case kRoleListItem: case kRoleTreeItem:
      return true;
    default:
      return false;
  }
}

std::string number_text(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return buffer;
}

}  // namespace tavrin::platform::atspi::bus_calls
