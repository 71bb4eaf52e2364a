#include "platform/atspi/atspi_client.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <utility>

#include "core/ascii.hpp"
#include "platform/atspi/bus_calls.hpp"
#include "platform/session_bus.hpp"

namespace tavrin::platform::atspi {
namespace {

using namespace bus_calls;

namespace describe_rounds {

// An element the second round asks for its children, else for its interfaces.
struct Asked {
  std::size_t element;
  bool children;
};
// An element the third round asks for its text's length (true), else for its current value.
using ValueAsked = std::pair<std::size_t, bool>;

// What every element is: its role, properties and states into `out`; the second round's requests.
std::vector<Request> read_roles(GDBusConnection* bus, const std::vector<AccessibleRef>& elements, std::size_t value_limit,
                                std::chrono::milliseconds timeout, std::vector<std::optional<AccessibleNode>>& out,
                                std::vector<Asked>& second_for) {
  std::vector<Request> first;
  first.reserve(elements.size() * 3);
  for (const AccessibleRef& element : elements) {
    first.push_back({element.bus, element.path, kAccessible, "GetRole", nullptr, "(u)"});
    first.push_back({element.bus, element.path, kProperties, "GetAll", g_variant_new("(s)", kAccessible), "(a{sv})"});
    first.push_back({element.bus, element.path, kAccessible, "GetState", nullptr, "(au)"});
  }
  std::vector<Variant> replies = call_all(bus, first, timeout);
  std::vector<Request> second;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Variant& role = replies[i * 3];
    if (!role) continue;
    guint32 number = 0;
    g_variant_get(role.get(), "(u)", &number);
    AccessibleNode node;
    node.info.role_code = number;
    if (const Variant& states = replies[i * 3 + 2]) node.info.states = state_bits(states.get());
    // Without the properties the child count is unknown: the children are asked for all the same.
    bool parent = true;
    if (const Variant& all = replies[i * 3 + 1]) {
      GVariant* dict = g_variant_get_child_value(all.get(), 0);
      node.info.name = string_property(dict, "Name");
      node.info.description = string_property(dict, "Description");
      node.info.identifier = string_property(dict, "AccessibleId");
      gint32 count = 0;
      if (g_variant_lookup(dict, "ChildCount", "i", &count)) {
        node.info.child_count = count;
        parent = count != 0;
      }
      g_variant_unref(dict);
    }
    if (parent) {
      second.push_back({elements[i].bus, elements[i].path, kAccessible, "GetChildren", nullptr, "(a(so))"});
      second_for.push_back({i, true});
    }
    // A password field's text is never read.
    if (number != kRolePasswordText && holds_value(number) && value_limit > 0) {
      second.push_back({elements[i].bus, elements[i].path, kAccessible, "GetInterfaces", nullptr, "(as)"});
      second_for.push_back({i, false});
    }
    out[i] = std::move(node);
  }
  return second;
}

// The children of the parents, and which value interface each value holder offers; the third round's
// requests.
std::vector<Request> read_children_and_interfaces(GDBusConnection* bus, const std::vector<AccessibleRef>& elements,
                                                  const std::vector<Request>& second, const std::vector<Asked>& second_for,
                                                  std::chrono::milliseconds timeout,
                                                  std::vector<std::optional<AccessibleNode>>& out,
                                                  std::vector<ValueAsked>& third_for) {
  std::vector<Variant> answers = call_all(bus, second, timeout);
  std::vector<Request> third;
  for (std::size_t k = 0; k < second.size(); ++k) {
    if (!answers[k]) continue;
    const std::size_t i = second_for[k].element;
    if (second_for[k].children) {
      GVariant* list = g_variant_get_child_value(answers[k].get(), 0);
      out[i]->children = refs_of(list, elements[i]);
      g_variant_unref(list);
      continue;
    }
    bool text_interface = false;
    bool value_interface = false;
    GVariantIter* iter = nullptr;
    g_variant_get(answers[k].get(), "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
      text_interface = text_interface || std::strcmp(name, kText) == 0;
      value_interface = value_interface || std::strcmp(name, kValue) == 0;
    }
    g_variant_iter_free(iter);
    if (text_interface) {
      third.push_back({elements[i].bus, elements[i].path, kProperties, "Get",
                       g_variant_new("(ss)", kText, "CharacterCount"), "(v)"});
      third_for.emplace_back(i, true);
    } else if (value_interface) {
      third.push_back({elements[i].bus, elements[i].path, kProperties, "Get",
                       g_variant_new("(ss)", kValue, "CurrentValue"), "(v)"});
      third_for.emplace_back(i, false);
    }
  }
  return third;
}

// The values: a text's length and then the text, or a number's current value.
void read_values(GDBusConnection* bus, const std::vector<AccessibleRef>& elements, const std::vector<Request>& third,
                 const std::vector<ValueAsked>& third_for, std::size_t value_limit, std::chrono::milliseconds timeout,
                 std::vector<std::optional<AccessibleNode>>& out) {
  std::vector<Variant> values = call_all(bus, third, timeout);
  // A fourth round reads each text up to its own length.
  std::vector<Request> fourth;
  std::vector<std::size_t> fourth_for;
  for (std::size_t k = 0; k < third.size(); ++k) {
    const auto [i, text] = third_for[k];
    if (!text || !out[i]) continue;
    const std::optional<gint32> count = values[k] ? character_count_of(values[k]) : std::nullopt;
    fourth.push_back({elements[i].bus, elements[i].path, kText, "GetText",
                      g_variant_new("(ii)", 0, text_range_end(count, value_limit)), "(s)"});
    fourth_for.push_back(i);
  }
  if (!fourth.empty()) {
    std::vector<Variant> texts = call_all(bus, fourth, timeout);
    for (std::size_t k = 0; k < fourth.size(); ++k) {
      if (!texts[k]) continue;
      const gchar* value = nullptr;
      g_variant_get(texts[k].get(), "(&s)", &value);
      if (value != nullptr) out[fourth_for[k]]->info.value = value;
    }
  }
  for (std::size_t k = 0; k < third.size(); ++k) {
    const auto [i, text] = third_for[k];
    if (text || !values[k] || !out[i]) continue;
    GVariant* inner = nullptr;
    g_variant_get(values[k].get(), "(v)", &inner);
    if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_DOUBLE)) {
      out[i]->info.value = number_text(g_variant_get_double(inner));
    }
    if (inner != nullptr) g_variant_unref(inner);
  }
}

}  // namespace describe_rounds

// The answer of a method that answers one boolean: false is a refusal, said by `refusal`.
Status confirmed(const std::expected<Variant, CallError>& done, const char* refusal) {
  if (!done) return std::unexpected(Error(done.error().text, done.error().unsupported ? "unsupported" : ""));
  gboolean ok = FALSE;
  g_variant_get(done->get(), "(b)", &ok);
  if (!ok) return std::unexpected(Error(refusal, "denied"));
  return {};
}

}  // namespace

AtspiBuses atspi_buses_from_environment() {
  AtspiBuses buses{.session = session_bus_address()};
  if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    buses.accessibility = address;
  }
  return buses;
}

bool accessibility_bus_reachable(const AtspiBuses& buses, std::chrono::milliseconds timeout) {
  const std::optional<std::string> address = accessibility_bus_address(buses, timeout);
  if (!address) return false;
  GDBusConnection* bus = connect_to(*address, true);
  if (bus == nullptr) return false;
  bus_calls::release(bus);
  return true;
}

AtspiClient::AtspiClient(AtspiBuses buses, AtspiTimings timings, std::shared_ptr<const Clock> clock)
    : buses_(std::move(buses)), timings_(timings), clock_(std::move(clock)) {}

AtspiClient::~AtspiClient() {
  std::lock_guard lock(mutex_);
  drop_connection();
}

GDBusConnection* AtspiClient::connection() {
  if (connection_ != nullptr && !g_dbus_connection_is_closed(connection_)) return connection_;
  drop_connection();
  // A missing bus is asked for again only now and then, so a desktop without one stays quick.
  const auto now = clock_->monotonic_now();
  if (now < next_attempt_) return nullptr;
  next_attempt_ = now + std::chrono::seconds(2);
  if (auto address = accessibility_bus_address(buses_, timings_.call_timeout)) connection_ = connect_to(*address, true);
  return connection_;
}

void AtspiClient::drop_connection() {
  if (connection_ == nullptr) return;
  bus_calls::release(connection_);
  connection_ = nullptr;
  pids_.clear();
}

std::optional<std::size_t> AtspiClient::application_count() {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::nullopt;
  auto apps = call(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", kAccessible, "GetChildren",
                   nullptr, "(a(so))", timings_.call_timeout);
  // The bus answers but its registry is not running: it starts with the first application that publishes
  // itself, so no application has yet.
  if (!apps && apps.error().no_owner) return 0;
  if (!apps) return std::nullopt;
  GVariant* list = g_variant_get_child_value(apps->get(), 0);
  const std::size_t count = g_variant_n_children(list);
  g_variant_unref(list);
  return count;
}

std::optional<AccessibleRef> AtspiClient::window_element(const WindowQuery& query) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::nullopt;
  auto apps = call(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", kAccessible, "GetChildren",
                   nullptr, "(a(so))", timings_.call_timeout);
  if (!apps) return std::nullopt;
  GVariant* list = g_variant_get_child_value(apps->get(), 0);
  const std::vector<AccessibleRef> roots = refs_of(list, AccessibleRef{});
  g_variant_unref(list);

  std::optional<AccessibleRef> best;
  long best_score = std::numeric_limits<long>::max();
  for (const AccessibleRef& app : roots) {
    auto known = pids_.find(app.bus);
    if (known == pids_.end()) {
      auto pid = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", app.bus.c_str()), "(u)", timings_.call_timeout);
      if (!pid) continue;
      guint32 value = 0;
      g_variant_get(pid->get(), "(u)", &value);
      known = pids_.emplace(app.bus, value).first;
    }
    if (known->second != query.pid) continue;
    auto tops = call(bus, app.bus, app.path, kAccessible, "GetChildren", nullptr, "(a(so))", timings_.call_timeout);
    if (!tops) continue;
    GVariant* top_list = g_variant_get_child_value(tops->get(), 0);
    const std::vector<AccessibleRef> frames = refs_of(top_list, AccessibleRef{.bus = {}, .path = {}, .window = query.window});
    g_variant_unref(top_list);
    for (const AccessibleRef& frame : frames) {
      auto name = call(bus, frame.bus, frame.path, kProperties, "Get", g_variant_new("(ss)", kAccessible, "Name"),
                       "(v)", timings_.call_timeout);
      std::string title;
      if (name) {
        GVariant* inner = nullptr;
        g_variant_get(name->get(), "(v)", &inner);
        if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) title = g_variant_get_string(inner, nullptr);
        if (inner != nullptr) g_variant_unref(inner);
      }
      auto box = call(bus, frame.bus, frame.path, kComponent, "GetExtents", g_variant_new("(u)", 0u), "((iiii))",
                      timings_.call_timeout);
      gint32 x = 0, y = 0, w = 0, h = 0;
      if (box) g_variant_get(box->get(), "((iiii))", &x, &y, &w, &h);
      AccessibleRef candidate = frame;
      // A toolkit that only knows window coordinates puts its top-level at (0, 0).
      if (box && x == 0 && y == 0 && (query.frame.left != 0 || query.frame.top != 0)) {
        candidate.dx = query.frame.left;
        candidate.dy = query.frame.top;
        x += candidate.dx;
        y += candidate.dy;
      }
      long score = 0;
      if (title != query.title) score += 1'000'000;
      if (box) {
        score += std::labs(long(x) - query.frame.left) + std::labs(long(y) - query.frame.top) +
                 std::labs(long(w) - query.frame.width) + std::labs(long(h) - query.frame.height);
      } else {
        score += 500'000;
      }
      if (score < best_score) {
        best_score = score;
        best = candidate;
      }
    }
  }
  return best;
}

// The element's description. Strict, any failure of a read the element offers is the answer; lenient,
// only a role that cannot be read is, and what else fails is left out.
std::expected<AccessibleInfo, CallError> read_description(GDBusConnection* bus, const AccessibleRef& element,
                                                          std::size_t value_limit, std::chrono::milliseconds timeout,
                                                          bool strict) {
  const auto failed = [&](const auto& reply) { return strict && !reply && !reply.error().unsupported; };
  auto role = call(bus, element.bus, element.path, kAccessible, "GetRole", nullptr, "(u)", timeout);
  if (!role) return std::unexpected(role.error());
  guint32 number = 0;
  g_variant_get(role->get(), "(u)", &number);
  AccessibleInfo info;
  info.role_code = number;
  auto states = call(bus, element.bus, element.path, kAccessible, "GetState", nullptr, "(au)", timeout);
  if (failed(states)) return std::unexpected(states.error());
  if (states) info.states = state_bits(states->get());
  auto all = call(bus, element.bus, element.path, kProperties, "GetAll", g_variant_new("(s)", kAccessible), "(a{sv})",
                  timeout);
  if (failed(all)) return std::unexpected(all.error());
  if (all) {
    GVariant* dict = g_variant_get_child_value(all->get(), 0);
    info.name = string_property(dict, "Name");
    info.description = string_property(dict, "Description");
    info.identifier = string_property(dict, "AccessibleId");
    gint32 count = 0;
    if (g_variant_lookup(dict, "ChildCount", "i", &count)) info.child_count = count;
    g_variant_unref(dict);
  }
  // A password field's text is never read.
  if (number == kRolePasswordText || !holds_value(number) || value_limit == 0) return info;
  bool text_interface = false;
  bool value_interface = false;
  auto interfaces = call(bus, element.bus, element.path, kAccessible, "GetInterfaces", nullptr, "(as)", timeout);
  if (failed(interfaces)) return std::unexpected(interfaces.error());
  if (interfaces) {
    GVariantIter* iter = nullptr;
    g_variant_get(interfaces->get(), "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
      text_interface = text_interface || std::strcmp(name, kText) == 0;
      value_interface = value_interface || std::strcmp(name, kValue) == 0;
    }
    g_variant_iter_free(iter);
  }
  std::optional<gint32> count;
  if (text_interface) {
    auto length = call(bus, element.bus, element.path, kProperties, "Get", g_variant_new("(ss)", kText, "CharacterCount"),
                       "(v)", timeout);
    // The length only bounds the range asked for: without it the text is read all the same.
    if (length) count = character_count_of(*length);
  }
  const gint32 end = text_range_end(count, value_limit);
  // Asked of an element without the interface, some toolkits complain on their own standard error.
  if (text_interface) {
    auto text = call(bus, element.bus, element.path, kText, "GetText", g_variant_new("(ii)", 0, end), "(s)", timeout);
    if (failed(text)) return std::unexpected(text.error());
    if (text) {
      const gchar* value = nullptr;
      g_variant_get(text->get(), "(&s)", &value);
      if (value != nullptr) info.value = value;
      return info;
    }
  }
  if (!value_interface) return info;
  auto current = call(bus, element.bus, element.path, kProperties, "Get", g_variant_new("(ss)", kValue, "CurrentValue"),
                      "(v)", timeout);
  if (failed(current)) return std::unexpected(current.error());
  if (current) {
    GVariant* inner = nullptr;
    g_variant_get(current->get(), "(v)", &inner);
    if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_DOUBLE)) info.value = number_text(g_variant_get_double(inner));
    if (inner != nullptr) g_variant_unref(inner);
  }
  return info;
}

std::optional<AccessibleInfo> AtspiClient::describe(const AccessibleRef& element, std::size_t value_limit) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::nullopt;
  auto info = read_description(bus, element, value_limit, timings_.call_timeout, false);
  if (!info) return std::nullopt;
  return std::move(*info);
}

Result<AccessibleInfo> AtspiClient::describe_checked(const AccessibleRef& element, std::size_t value_limit) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::unexpected(Error("the accessibility bus is unavailable"));
  auto info = read_description(bus, element, value_limit, timings_.call_timeout, true);
  if (!info) return std::unexpected(Error(info.error().text));
  return std::move(*info);
}

Result<std::vector<AccessibleRef>> AtspiClient::children_checked(const AccessibleRef& element) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::unexpected(Error("the accessibility bus is unavailable"));
  auto reply = call(bus, element.bus, element.path, kAccessible, "GetChildren", nullptr, "(a(so))", timings_.call_timeout);
  if (!reply) return std::unexpected(Error(reply.error().text));
  GVariant* list = g_variant_get_child_value(reply->get(), 0);
  std::vector<AccessibleRef> out = refs_of(list, element);
  g_variant_unref(list);
  return out;
}

std::vector<AccessibleRef> AtspiClient::children(const AccessibleRef& element, std::size_t limit) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr || limit == 0) return {};
  auto reply = call(bus, element.bus, element.path, kAccessible, "GetChildren", nullptr, "(a(so))", timings_.call_timeout);
  if (!reply) return {};
  GVariant* list = g_variant_get_child_value(reply->get(), 0);
  std::vector<AccessibleRef> out = refs_of(list, element);
  g_variant_unref(list);
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<std::optional<AccessibleNode>> AtspiClient::describe_nodes(const std::vector<AccessibleRef>& elements,
                                                                       std::size_t value_limit) {
  using namespace describe_rounds;
  std::lock_guard lock(mutex_);
  std::vector<std::optional<AccessibleNode>> out(elements.size());
  GDBusConnection* bus = connection();
  if (bus == nullptr || elements.empty()) return out;
  // Four rounds, each sent whole before any reply is awaited: what every element is; then the children
  // of those that say they have some and the interfaces of those whose role can hold a value; then the
  // values (a text's length first, then the text). Most elements of a window are leaves, so asking every
  // one for its children would double the toolkit's work for nothing.
  std::vector<Asked> second_for;
  const std::vector<Request> second = read_roles(bus, elements, value_limit, timings_.call_timeout, out, second_for);
  if (second.empty()) return out;
  std::vector<ValueAsked> third_for;
  const std::vector<Request> third =
      read_children_and_interfaces(bus, elements, second, second_for, timings_.call_timeout, out, third_for);
  if (third.empty()) return out;
  read_values(bus, elements, third, third_for, value_limit, timings_.call_timeout, out);
  return out;
}

std::optional<DesktopRect> AtspiClient::extents(const AccessibleRef& element) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::nullopt;
  auto box = call(bus, element.bus, element.path, kComponent, "GetExtents", g_variant_new("(u)", 0u), "((iiii))",
                  timings_.call_timeout);
  if (!box) return std::nullopt;
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_get(box->get(), "((iiii))", &x, &y, &w, &h);
  return DesktopRect{x + element.dx, y + element.dy, w, h};
}

std::optional<AccessibleRef> AtspiClient::focused_within(const AccessibleRef& root) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::nullopt;
  const auto focused = [&](const AccessibleRef& element) {
    auto states = call(bus, element.bus, element.path, kAccessible, "GetState", nullptr, "(au)", timings_.call_timeout);
    return states && has_state(states->get(), kStateFocused);
  };
  if (focused(root)) return root;
  // Toolkits with the collection interface find it in one call.
  GVariantBuilder states;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  g_variant_builder_add(&states, "i", gint32(1u << kStateFocused));
  g_variant_builder_add(&states, "i", 0);
  GVariant* rule = g_variant_new("(aii@a{ss}i@aii@asib)", &states, 1, g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0), 1,
                                 g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), 1,
                                 g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0), 1, FALSE);
  if (auto matches = call(bus, root.bus, root.path, kCollection, "GetMatches", g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, 1u, 1, TRUE),
                          "(a(so))", timings_.call_timeout)) {
    GVariant* list = g_variant_get_child_value(matches->get(), 0);
    std::vector<AccessibleRef> found = refs_of(list, root);
    g_variant_unref(list);
    if (!found.empty()) return found.front();
    return std::nullopt;
  }
  // Otherwise a bounded walk (toolkits differ in which containers they mark as showing, so it looks
  // everywhere).
  std::vector<AccessibleRef> pending{root};
  std::size_t visited = 0;
  const auto deadline = clock_->monotonic_now() + timings_.focus_walk_limit;
  while (!pending.empty() && visited < 3000 && clock_->monotonic_now() < deadline) {
    AccessibleRef next = std::move(pending.back());
    pending.pop_back();
    ++visited;
    if (visited > 1 && focused(next)) return next;
    auto reply = call(bus, next.bus, next.path, kAccessible, "GetChildren", nullptr, "(a(so))", timings_.call_timeout);
    if (!reply) continue;
    GVariant* list = g_variant_get_child_value(reply->get(), 0);
    std::vector<AccessibleRef> kids = refs_of(list, next);
    g_variant_unref(list);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back(std::move(*it));
  }
  return std::nullopt;
}

std::optional<AccessibleRef> AtspiClient::accessible_at_point(const AccessibleRef& element, DesktopPoint point) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::nullopt;
  // Toolkits that only know window coordinates are asked in theirs.
  auto reply = call(bus, element.bus, element.path, kComponent, "GetAccessibleAtPoint",
                    g_variant_new("(iiu)", gint32(point.x - element.dx), gint32(point.y - element.dy), 0u), "((so))",
                    timings_.call_timeout);
  if (!reply) return std::nullopt;
  const gchar* owner = nullptr;
  const gchar* path = nullptr;
  g_variant_get(reply->get(), "((&s&o))", &owner, &path);
  if (path == nullptr || std::strcmp(path, "/org/a11y/atspi/null") == 0) return std::nullopt;
  return AccessibleRef{owner != nullptr && *owner != '\0' ? owner : element.bus, path, element.window, element.dx,
                       element.dy};
}

std::optional<AccessibleRef> AtspiClient::parent(const AccessibleRef& element) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::nullopt;
  auto reply = call(bus, element.bus, element.path, kProperties, "Get", g_variant_new("(ss)", kAccessible, "Parent"),
                    "(v)", timings_.call_timeout);
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply->get(), "(v)", &inner);
  std::optional<AccessibleRef> out;
  if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE("(so)"))) {
    const gchar* owner = nullptr;
    const gchar* path = nullptr;
    g_variant_get(inner, "(&s&o)", &owner, &path);
    // The application object is where an element's own tree ends.
    if (path != nullptr && std::strcmp(path, "/org/a11y/atspi/null") != 0 &&
        std::strcmp(path, "/org/a11y/atspi/accessible/root") != 0) {
      out = AccessibleRef{owner != nullptr && *owner != '\0' ? owner : element.bus, path, element.window, element.dx,
                          element.dy};
    }
  }
  if (inner != nullptr) g_variant_unref(inner);
  return out;
}

Result<std::optional<AccessibleRef>> AtspiClient::labelled_by_checked(const AccessibleRef& element) {
  constexpr std::uint32_t kRelationLabelledBy = 2;
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::unexpected(Error("the accessibility bus is unavailable"));
  auto reply = call(bus, element.bus, element.path, kAccessible, "GetRelationSet", nullptr, "(a(ua(so)))",
                    timings_.call_timeout);
  if (!reply) return std::unexpected(Error(reply.error().text, reply.error().wrong_type ? "type" : ""));
  GVariant* relations = g_variant_get_child_value(reply->get(), 0);
  std::optional<AccessibleRef> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, relations);
  guint32 type = 0;
  GVariant* targets = nullptr;
  while (!out && g_variant_iter_next(&iter, "(u@a(so))", &type, &targets)) {
    if (type == kRelationLabelledBy) {
      std::vector<AccessibleRef> found = refs_of(targets, element);
      if (!found.empty()) out = found.front();
    }
    g_variant_unref(targets);
  }
  g_variant_unref(relations);
  return out;
}

std::optional<AccessibleRef> AtspiClient::labelled_by(const AccessibleRef& element) {
  return labelled_by_checked(element).value_or(std::nullopt);
}

std::optional<AccessibleCell> AtspiClient::table_cell(const AccessibleRef& element) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::nullopt;
  auto headers = call(bus, element.bus, element.path, kTableCell, "GetColumnHeaderCells", nullptr, "(a(so))",
                      timings_.call_timeout);
  if (!headers) return std::nullopt;
  AccessibleCell cell;
  GVariant* list = g_variant_get_child_value(headers->get(), 0);
  cell.column_headers = refs_of(list, element);
  g_variant_unref(list);
  auto position = call(bus, element.bus, element.path, kProperties, "Get", g_variant_new("(ss)", kTableCell, "Position"),
                       "(v)", timings_.call_timeout);
  if (position) {
    GVariant* inner = nullptr;
    g_variant_get(position->get(), "(v)", &inner);
    if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE("(ii)"))) {
      gint32 row = -1, column = -1;
      g_variant_get(inner, "(ii)", &row, &column);
      if (row >= 0) cell.row = row;
    }
    if (inner != nullptr) g_variant_unref(inner);
  }
  return cell;
}

std::optional<std::int32_t> AtspiClient::caret_offset(const AccessibleRef& element) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::nullopt;
  if (auto count = call(bus, element.bus, element.path, kText, "GetNSelections", nullptr, "(i)", timings_.call_timeout)) {
    gint32 n = 0;
    g_variant_get(count->get(), "(i)", &n);
    if (n > 0) {
      if (auto range = call(bus, element.bus, element.path, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)",
                            timings_.call_timeout)) {
        gint32 start = 0, end = 0;
        g_variant_get(range->get(), "(ii)", &start, &end);
        if (start >= 0) return std::min(start, end);
      }
    }
  } else {
    return std::nullopt;  // no text
  }
  auto caret = call(bus, element.bus, element.path, kProperties, "Get", g_variant_new("(ss)", kText, "CaretOffset"),
                    "(v)", timings_.call_timeout);
  if (!caret) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(caret->get(), "(v)", &inner);
  std::optional<std::int32_t> out;
  if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32) && g_variant_get_int32(inner) >= 0) {
    out = g_variant_get_int32(inner);
  }
  if (inner != nullptr) g_variant_unref(inner);
  return out;
}

Status AtspiClient::grab_focus(const AccessibleRef& element) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::unexpected(Error("the accessibility bus is unavailable"));
  return confirmed(call(bus, element.bus, element.path, kComponent, "GrabFocus", nullptr, "(b)", timings_.call_timeout),
                   "the element refused the keyboard focus");
}

bool toolkit_runs_actions_in_call(std::string_view toolkit, std::string_view version) {
  // GTK 3 names itself "gtk", GTK 2 "GAIL"; the version tells GTK 4 apart.
  const std::string name = ascii_lower(toolkit);
  if (name == "gail") return true;
  if (name != "gtk") return false;
  // GTK 4 serves the bus itself, a call at a time from its main loop; 2 and 3 go through the ATK bridge.
  return version.starts_with("2.") || version.starts_with("3.");
}

bool AtspiClient::action_runs_in_bus_call(const AccessibleRef& element) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return false;
  const auto property = [&](const char* name) -> std::string {
    auto reply = call(bus, element.bus, kApplicationRoot, kProperties, "Get", g_variant_new("(ss)", kApplication, name),
                      "(v)", timings_.call_timeout);
    if (!reply) return {};
    GVariant* inner = nullptr;
    g_variant_get(reply->get(), "(v)", &inner);
    std::string out;
    if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(inner, nullptr);
    if (inner != nullptr) g_variant_unref(inner);
    return out;
  };
  const std::string toolkit = property("ToolkitName");
  return toolkit_runs_actions_in_call(toolkit, toolkit.empty() ? std::string() : property("Version"));
}

Status AtspiClient::invoke(const AccessibleRef& element) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::unexpected(Error("the accessibility bus is unavailable"));
  auto count = call(bus, element.bus, element.path, kProperties, "Get", g_variant_new("(ss)", kAction, "NActions"),
                    "(v)", timings_.call_timeout);
  gint32 actions = 0;
  if (count) {
    GVariant* inner = nullptr;
    g_variant_get(count->get(), "(v)", &inner);
    if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) actions = g_variant_get_int32(inner);
    if (inner != nullptr) g_variant_unref(inner);
  }
  if (actions <= 0) return std::unexpected(Error("the element has no action", "unsupported"));
  auto done = call(bus, element.bus, element.path, kAction, "DoAction", g_variant_new("(i)", 0), "(b)", timings_.call_timeout);
  return confirmed(done, "the element refused its action");
}

std::vector<std::string> AtspiClient::action_names(const AccessibleRef& element) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return {};
  auto reply = call(bus, element.bus, element.path, kAction, "GetActions", nullptr, "(a(sss))", timings_.call_timeout);
  if (!reply) return {};
  std::vector<std::string> names;
  GVariant* list = g_variant_get_child_value(reply->get(), 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* name = nullptr;
  const gchar* description = nullptr;
  const gchar* keys = nullptr;
  while (g_variant_iter_next(&iter, "(&s&s&s)", &name, &description, &keys)) names.emplace_back(name ? name : "");
  g_variant_unref(list);
  return names;
}

Status AtspiClient::do_action(const AccessibleRef& element, std::int32_t index) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::unexpected(Error("the accessibility bus is unavailable"));
  auto done = call(bus, element.bus, element.path, kAction, "DoAction", g_variant_new("(i)", index), "(b)",
                   timings_.call_timeout);
  return confirmed(done, "the element refused its action");
}

Status AtspiClient::select_in_parent(const AccessibleRef& element) {
  std::optional<AccessibleRef> up = parent(element);
  if (!up) return std::unexpected(Error("the element has no parent", "unsupported"));
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::unexpected(Error("the accessibility bus is unavailable"));
  auto index = call(bus, element.bus, element.path, kAccessible, "GetIndexInParent", nullptr, "(i)", timings_.call_timeout);
  if (!index) return std::unexpected(Error(index.error().text, "unsupported"));
  gint32 at = -1;
  g_variant_get(index->get(), "(i)", &at);
  if (at < 0) return std::unexpected(Error("the element has no place in its parent", "unsupported"));
  auto done = call(bus, up->bus, up->path, kSelection, "SelectChild", g_variant_new("(i)", at), "(b)",
                   timings_.call_timeout);
  return confirmed(done, "the parent refused the selection");
}

Status AtspiClient::set_text(const AccessibleRef& element, std::string_view text) {
  std::lock_guard lock(mutex_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return std::unexpected(Error("the accessibility bus is unavailable"));
  const std::string owned(text);
  auto done = call(bus, element.bus, element.path, kEditableText, "SetTextContents", g_variant_new("(s)", owned.c_str()),
                   "(b)", timings_.call_timeout);
  return confirmed(done, "the element refused the new text");
}

}  // namespace tavrin::platform::atspi
