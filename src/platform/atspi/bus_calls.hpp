// The D-Bus side of the AT-SPI client: the protocol's names and numbers, one call or many at once on a
// connection of its own, and readers of the replies' shapes.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/atspi/atspi_client.hpp"

namespace tavrin::platform::atspi::bus_calls {

inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kAction = "org.a11y.atspi.Action";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
inline constexpr const char* kValue = "org.a11y.atspi.Value";
inline constexpr const char* kCollection = "org.a11y.atspi.Collection";
inline constexpr const char* kSelection = "org.a11y.atspi.Selection";
inline constexpr const char* kTableCell = "org.a11y.atspi.TableCell";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
inline constexpr const char* kApplication = "org.a11y.atspi.Application";
inline constexpr const char* kApplicationRoot = "/org/a11y/atspi/accessible/root";

// AT-SPI role and state numbers this file uses.
enum Role : std::uint32_t {
  kRoleCheckBox = 7, kRoleCheckMenuItem = 8, kRoleComboBox = 11, kRoleDialog = 16, kRoleFrame = 23,
  kRoleIcon = 26, kRoleImage = 27, kRoleLabel = 29, kRoleList = 31, kRoleListItem = 32, kRoleMenu = 33,
  kRoleMenuItem = 35, kRolePageTab = 37, kRolePasswordText = 40, kRoleProgressBar = 42, kRolePushButton = 43,
  kRoleRadioButton = 44, kRoleRadioMenuItem = 45, kRoleScrollBar = 48, kRoleSlider = 51, kRoleSpinButton = 52,
  kRoleTable = 55, kRoleTableCell = 56, kRoleTearoffMenuItem = 59, kRoleTerminal = 60, kRoleText = 61,
  kRoleToggleButton = 62, kRoleTree = 65, kRoleTreeTable = 66, kRoleWindow = 69, kRoleEntry = 79,
  kRoleCaption = 81, kRoleDocumentFrame = 82, kRoleHeading = 83, kRoleLink = 88, kRoleTreeItem = 91,
  kRoleDocumentSpreadsheet = 92, kRoleDocumentPresentation = 93, kRoleDocumentText = 94, kRoleDocumentWeb = 95,
  kRoleDocumentEmail = 96, kRoleListBox = 98, kRoleLevelBar = 103, kRoleStatic = 116, kRolePushButtonMenu = 129,
};
inline constexpr std::uint32_t kStateFocused = 12;

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};

struct CallError {
  std::string text;
  bool unsupported = false;  // the element has no such interface or method
  bool wrong_type = false;   // the reply came in another shape than the one asked for
  bool no_owner = false;     // nothing holds the name on the bus (the registry is started on demand)
};

struct Request {
  std::string bus;
  std::string path;
  const char* interface = nullptr;
  const char* method = nullptr;
  GVariant* parameters = nullptr;  // floating; taken by the message
  const char* reply_type = nullptr;
};

std::expected<Variant, CallError> call(GDBusConnection* connection, const std::string& bus, const std::string& path,
                                       const char* interface, const char* method, GVariant* parameters,
                                       const char* reply_type, std::chrono::milliseconds timeout);

// The end of the text range to ask for: the text's own length when it is shorter than the limit, since
// some toolkits (Firefox) answer nothing at all for a range that runs past the text's end; -1 (to the
// end) for a limit too large to send, and when the length is unknown.
gint32 text_range_end(std::optional<gint32> count, std::size_t limit);

std::optional<gint32> character_count_of(const Variant& reply);

// Sends every request before waiting for any reply; the replies in request order (none for a failure).
std::vector<Variant> call_all(GDBusConnection* connection, const std::vector<Request>& requests,
                              std::chrono::milliseconds timeout);

GDBusConnection* connect_to(const std::string& address, bool message_bus);
// Lets a connection of connect_to go: its last reference closes it. Closing it first would queue the
// "closed" signal on the process's default main context, which nothing here runs, and that queued
// signal would keep the connection and its worker alive for good, one more with every connection.
void release(GDBusConnection* connection);

std::optional<std::string> accessibility_bus_address(const AtspiBuses& buses, std::chrono::milliseconds timeout);

std::vector<AccessibleRef> refs_of(GVariant* array, const AccessibleRef& like);

std::uint64_t state_bits(GVariant* states_reply);

bool has_state(GVariant* states_reply, std::uint32_t state);

std::string string_property(GVariant* dict, const char* key);

bool holds_value(std::uint32_t role);

std::string number_text(double value);

}  // namespace tavrin::platform::atspi::bus_calls
