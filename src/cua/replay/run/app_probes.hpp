// What a replay step asks of a running application's window: the value its focused element holds, a key
// combination pressed inside it, whether it may be acted on at all, and a wait until its content stops
// changing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/computer/live.hpp"
#include "cua/replay/run/run_state.hpp"

namespace tavrin::cua::replay {

// The element of the application's main window; none when it is not running or has no window.
std::optional<ElementRef> app_window_element(computer::DesktopContext& desktop, std::string_view app);
// Why app_window_element finds none, in words for the run's log: the application is not running, has no
// window on show, or its window has no accessibility element (the accessibility bus is not answering).
// None when the window's element is there.
std::optional<std::string> app_window_problem(computer::DesktopContext& desktop, std::string_view app);
// The focused element inside the application's main window.
std::optional<ElementRef> app_focused_element(computer::DesktopContext& desktop, std::string_view app);
// The focused element's AXValue when it has a non-empty one.
std::optional<std::string> focused_value(computer::DesktopContext& desktop, std::string_view app);
// The keys on the focused element of the application's window, or on the window when nothing inside has
// the focus. Fails when the application or its window is missing, or the keys did not go out.
[[nodiscard]] Status press_in_app_window(computer::DesktopContext& desktop, std::string_view app, std::string_view key);
// "Computer Use cannot control <app>: <why>" when the application is one a replay never types into nor
// clicks: protected by its name, or its window is a protected application's or this program's
// (computer::window_denial). None when it may be, or when no application is named.
std::optional<std::string> protected_app_refusal(computer::DesktopContext& desktop, std::string_view app);
// Fingerprints the window's tree text, then up to `settle_checks` times waits and takes it again, ending
// once two in a row are present and equal.
Task<void> wait_for_window_settle(computer::DesktopContext& desktop, const ReplayTimings& timings, std::string app);
// The same for a run's step, ended at once (within `stop_poll`) by a stop of the replay: the user who
// stops it does not wait it out.
Task<void> settle_unless_stopped(RunState& run, std::string app);
// The run's page driver's wait until the page is ready, ended the same way by a stop, also with a page
// request of that wait in flight (abandoned; the link drops its late answer).
Task<void> page_ready_unless_stopped(RunState& run);
// A check of the run's page (an element's presence, a typed value's read-back), ended the same way by a
// stop, which gives false: the check did not confirm anything.
Task<bool> page_check_unless_stopped(RunState& run, Task<bool> check);

}  // namespace tavrin::cua::replay
