// The accessibility trees of the desktop's applications, read over the AT-SPI D-Bus protocol with GDBus
// on a connection of our own. Every call is synchronous, waits at most `call_timeout` and runs under one
// mutex, so callers on any thread are served one at a time; nothing here needs a GLib main loop.
//
//   atspi::AtspiClient client(atspi::atspi_buses_from_environment());
//   auto top = client.window_element({.pid = 4242, .title = "Untitled 1 - Mousepad", .frame = rect, .window = xid});
//   for (const auto& child : client.children(*top, 100)) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/computer_desktop.hpp"

struct _GDBusConnection;

namespace tavrin::platform::atspi {

struct AtspiTimings {
  // An application answers the bus between its own work, and on a busy machine it runs late: an idle
  // calculator missed a second beside a build on two cores. Long enough that only an application that no
  // longer answers fails a read.
  std::chrono::milliseconds call_timeout{5000};
  // The whole of a walk looking for the focused element, however many calls it takes.
  std::chrono::milliseconds focus_walk_limit{4000};
};

// Where the accessibility bus is: at `accessibility` when given, else asked of the session bus at `session`
// (org.a11y.Bus); with neither, there is none. A client never looks at the environment itself, so that
// its owner decides once, as it starts, which desktop it reads.
struct AtspiBuses {
  std::optional<std::string> accessibility = std::nullopt;
  std::optional<std::string> session = std::nullopt;
};

// This process's: AT_SPI_BUS_ADDRESS when set and not empty, and the session bus as
// platform::session_bus_address finds it.
AtspiBuses atspi_buses_from_environment();

// Whether the accessibility bus can be found and a connection to it opens (within `timeout` for asking
// the session bus where it is).
bool accessibility_bus_reachable(const AtspiBuses& buses, std::chrono::milliseconds timeout);

struct WindowQuery {
  std::uint32_t pid = 0;
  std::string title;
  DesktopRect frame;        // where the window's frame is on the screen
  std::uint32_t window = 0;
};

// Whether an application built with that toolkit (the Application interface's ToolkitName and Version)
// runs an action's handler inside the bus call that asked for it.
bool toolkit_runs_actions_in_call(std::string_view toolkit, std::string_view version);

class AtspiClient {
 public:
  // `clock` paces the retries of a missing bus and bounds the walks.
  explicit AtspiClient(AtspiBuses buses, AtspiTimings timings = {}, std::shared_ptr<const Clock> clock = shared_real_clock());
  ~AtspiClient();
  AtspiClient(const AtspiClient&) = delete;
  AtspiClient& operator=(const AtspiClient&) = delete;

  // The top-level element of that window: among the top-levels of the application with that process,
  // the one named like the window, else the one whose extents lie closest to its frame.
  std::optional<AccessibleRef> window_element(const WindowQuery& query);
  // How many applications the accessibility registry lists; none when the bus or its registry does not
  // answer.
  std::optional<std::size_t> application_count();
  std::optional<AccessibleInfo> describe(const AccessibleRef& element, std::size_t value_limit);
  std::vector<AccessibleRef> children(const AccessibleRef& element, std::size_t limit);
  // As ComputerDesktop's checked reads: the call's own error text where the reads above answer none.
  [[nodiscard]] Result<AccessibleInfo> describe_checked(const AccessibleRef& element, std::size_t value_limit);
  [[nodiscard]] Result<std::vector<AccessibleRef>> children_checked(const AccessibleRef& element);
  [[nodiscard]] Result<std::optional<AccessibleRef>> labelled_by_checked(const AccessibleRef& element);
  // The elements' descriptions and children, asked for all at once (a reply per request, not a round trip).
  std::vector<std::optional<AccessibleNode>> describe_nodes(const std::vector<AccessibleRef>& elements,
                                                            std::size_t value_limit);
  std::optional<DesktopRect> extents(const AccessibleRef& element);
  std::optional<AccessibleRef> focused_within(const AccessibleRef& root);
  // The toolkit's answer to "which child is at this screen point" (Component.GetAccessibleAtPoint).
  std::optional<AccessibleRef> accessible_at_point(const AccessibleRef& element, DesktopPoint point);
  std::optional<AccessibleRef> parent(const AccessibleRef& element);
  std::optional<std::int32_t> caret_offset(const AccessibleRef& element);
  std::optional<AccessibleRef> labelled_by(const AccessibleRef& element);
  std::optional<AccessibleCell> table_cell(const AccessibleRef& element);
  [[nodiscard]] Status grab_focus(const AccessibleRef& element);
  [[nodiscard]] Status invoke(const AccessibleRef& element);
  // GTK 2 and 3 (their bridge dispatches the bus on the main loop and runs the action within the call);
  // false when the application does not say what it is built with.
  bool action_runs_in_bus_call(const AccessibleRef& element);
  std::vector<std::string> action_names(const AccessibleRef& element);
  [[nodiscard]] Status do_action(const AccessibleRef& element, std::int32_t index);
  [[nodiscard]] Status select_in_parent(const AccessibleRef& element);
  [[nodiscard]] Status set_text(const AccessibleRef& element, std::string_view text);

 private:
  _GDBusConnection* connection();  // with mutex_ held
  void drop_connection();          // with mutex_ held

  const AtspiBuses buses_;
  const AtspiTimings timings_;
  const std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  // Guarded by mutex_.
  _GDBusConnection* connection_ = nullptr;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::map<std::string, std::uint32_t> pids_;  // application connection → process id
};

}  // namespace tavrin::platform::atspi
