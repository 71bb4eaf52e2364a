#include "cua/replay/run/app_probes.hpp"

#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/text.hpp"
#include "cua/replay/web/page_driver.hpp"
#include "cua/target_policy.hpp"
#include "cua/tool_error.hpp"

namespace tavrin::cua::replay {
namespace {


// The window's whole compacted tree text: what the step agent would be shown, so a change beyond the
// first elements, or in a line it would show, keeps the wait going. Compared as text, which is what a
// hash of it would tell apart.
std::optional<std::string> tree_fingerprint(computer::DesktopContext& desktop, std::string_view app) {
  const std::optional<ElementRef> window = app_window_element(desktop, app);
  if (!window) return std::nullopt;
  std::vector<ElementRef> list;
  computer::WalkLimits limits;
  return computer::compact_tree_text(computer::render_element_subtree(desktop, *window, list, limits, 1000000000));
}

// Ends once the run's stop flag is set, looking every `stop_poll`.
Task<void> until_stopped(const RunState& run) {
  while (!run.stop_requested()) co_await sleep_for(run.services.timings.stop_poll);
}

}  // namespace

std::optional<ElementRef> app_window_element(computer::DesktopContext& desktop, std::string_view app) {
  const std::optional<std::uint32_t> pid = computer::find_running_app(desktop, app);
  if (!pid) return std::nullopt;
  const std::optional<std::uint32_t> window = computer::find_process_window(desktop, *pid);
  if (!window) return std::nullopt;
  return computer::element_from_window(desktop, *window);
}

std::optional<std::string> app_window_problem(computer::DesktopContext& desktop, std::string_view app) {
  const std::string name = computer::debug_text(app);
  const std::optional<std::uint32_t> pid = computer::find_running_app(desktop, app);
  if (!pid) return name + " is not running";
  const std::optional<std::uint32_t> window = computer::find_process_window(desktop, *pid);
  if (!window) return name + " runs but shows no window (minimised or still opening)";
  if (!computer::element_from_window(desktop, *window)) {
    return name + "'s window cannot be read: the desktop's accessibility bus (AT-SPI) does not answer for it";
  }
  return std::nullopt;
}

std::optional<ElementRef> app_focused_element(computer::DesktopContext& desktop, std::string_view app) {
  const std::optional<ElementRef> window = app_window_element(desktop, app);
  if (!window) return std::nullopt;
  return computer::focused_element_within(desktop, *window);
}

std::optional<std::string> focused_value(computer::DesktopContext& desktop, std::string_view app) {
  const std::optional<ElementRef> focused = app_focused_element(desktop, app);
  if (!focused) return std::nullopt;
  std::optional<std::string> value = computer::read_element_attribute(desktop, *focused, "AXValue");
  if (!value || value->empty()) return std::nullopt;
  return value;
}

Status press_in_app_window(computer::DesktopContext& desktop, std::string_view app, std::string_view key) {
  const std::optional<ElementRef> window = app_window_element(desktop, app);
  if (!window) {
    const std::string why = app_window_problem(desktop, app).value_or("its window went away");
    return fail(ax_failure("no window of " + computer::debug_text(app) + " to press keys in (" + why + ")"));
  }
  const std::optional<ElementRef> focused = computer::focused_element_within(desktop, *window);
  return computer::press_key_combo(desktop, focused ? *focused : *window, key);
}

std::optional<std::string> protected_app_refusal(computer::DesktopContext& desktop, std::string_view app) {
  if (trim_unicode_space(app).empty()) return std::nullopt;
  std::optional<std::string_view> denial = protected_app_denial(app, "");
  if (!denial) {
    const std::optional<std::uint32_t> pid = computer::find_running_app(desktop, app);
    const std::optional<std::uint32_t> window = pid ? computer::find_process_window(desktop, *pid) : std::nullopt;
    if (window) denial = computer::window_denial(desktop, *window);
  }
  if (!denial) return std::nullopt;
  return control_refusal(app_display_name(app), *denial);
}

Task<void> wait_for_window_settle(computer::DesktopContext& desktop, const ReplayTimings& timings, std::string app) {
  std::optional<std::string> last = tree_fingerprint(desktop, app);
  for (int check = 0; check < timings.settle_checks; ++check) {
    co_await sleep_for(timings.settle_poll);
    std::optional<std::string> now = tree_fingerprint(desktop, app);
    if (now && last && *now == *last) co_return;
    last = std::move(now);
  }
}

Task<void> settle_unless_stopped(RunState& run, std::string app) {
  if (run.services.stop_flag == nullptr) {
    co_await wait_for_window_settle(run.desktop(), run.services.timings, std::move(app));
    co_return;
  }
  using namespace boost::asio::experimental::awaitable_operators;
  auto waiting = on_own_strand_when_bare(wait_for_window_settle(run.desktop(), run.services.timings, std::move(app)) ||
                                         until_stopped(run));
  (void)co_await std::move(waiting);
}

Task<void> page_ready_unless_stopped(RunState& run) {
  BrowserPageDriver& driver = *run.page_driver;
  if (run.services.stop_flag == nullptr) {
    Task<void> waiting = driver.wait_ready();
    co_await std::move(waiting);
    co_return;
  }
  using namespace boost::asio::experimental::awaitable_operators;
  auto waiting = on_own_strand_when_bare(driver.wait_ready() || until_stopped(run));
  (void)co_await std::move(waiting);
}

Task<bool> page_check_unless_stopped(RunState& run, Task<bool> check) {
  if (run.services.stop_flag == nullptr) co_return co_await std::move(check);
  using namespace boost::asio::experimental::awaitable_operators;
  auto racing = on_own_strand_when_bare(std::move(check) || until_stopped(run));
  const std::variant<bool, std::monostate> ended = co_await std::move(racing);
  co_return ended.index() == 0 && std::get<0>(ended);
}

}  // namespace tavrin::cua::replay
