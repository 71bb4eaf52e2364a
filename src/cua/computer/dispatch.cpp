// The computer tools: argument reading, the session scope of a call, the order of each tool's steps and
// the shape of its result.
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "core/json.hpp"
#include "core/optional_text.hpp"
#include "core/text.hpp"
#include "cua/computer/live.hpp"
#include "cua/ocr/vision.hpp"

namespace tavrin::cua::computer {

using nlohmann::json;

namespace {

constexpr std::size_t kClipboardLimit = 100000;
constexpr std::string_view kTruncatedTree =
    "[accessibility tree truncated: this window exposes more elements than one observation lists; act on what is "
    "shown, scroll, or observe a smaller window]";

// ---- Argument readers ----

// A number written without fraction or exponent.
bool is_integer(const json& value) { return value.is_number_integer(); }

std::optional<std::uint32_t> as_u32(const json& value) {
  if (!is_integer(value)) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return std::uint32_t(n);
  }
  const auto n = value.get<std::int64_t>();
  if (n < 0 || n > std::int64_t(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  return std::uint32_t(n);
}

Result<std::uint32_t> u32_argument(const json& arguments, std::string_view key) {
  const json* value = json_member(arguments, key);
  if (value != nullptr) {
    if (auto n = as_u32(*value)) return *n;
  }
  return fail("missing or invalid '" + std::string(key) + "'");
}

Result<std::optional<std::uint32_t>> optional_u32_argument(const json& arguments, std::string_view key) {
  const json* value = json_member(arguments, key);
  if (value == nullptr) return std::optional<std::uint32_t>();
  if (auto n = as_u32(*value)) return std::optional<std::uint32_t>(*n);
  return fail("invalid '" + std::string(key) + "'");
}

Result<double> number_argument(const json& arguments, std::string_view key) {
  const json* value = json_member(arguments, key);
  if (value != nullptr && value->is_number()) return value->get<double>();
  return fail("missing or invalid '" + std::string(key) + "'");
}

std::optional<double> optional_number(const json& arguments, std::string_view key) {
  const json* value = json_member(arguments, key);
  if (value != nullptr && value->is_number()) return value->get<double>();
  return std::nullopt;
}

Result<std::int32_t> int_argument(const json& arguments, std::string_view key, std::optional<std::int32_t> fallback) {
  const json* value = json_member(arguments, key);
  if (value == nullptr && fallback) return *fallback;
  if (value != nullptr && is_integer(*value)) {
    if (value->is_number_unsigned()) {
      const auto n = value->get<std::uint64_t>();
      if (n <= std::uint64_t(std::numeric_limits<std::int32_t>::max())) return std::int32_t(n);
    } else {
      const auto n = value->get<std::int64_t>();
      if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
        return std::int32_t(n);
      }
    }
  }
  return fail("missing or invalid '" + std::string(key) + "'");
}

Result<std::optional<std::size_t>> element_index_argument(const json& arguments) {
  const json* value = json_member(arguments, "element_index");
  if (value == nullptr) return std::optional<std::size_t>();
  if (is_integer(*value)) {
    if (value->is_number_unsigned()) return std::optional<std::size_t>(value->get<std::uint64_t>());
    const auto n = value->get<std::int64_t>();
    if (n == -1) return std::optional<std::size_t>();
    if (n >= 0) return std::optional<std::size_t>(std::size_t(n));
  }
  return fail(std::string("invalid 'element_index'"));
}

Result<std::string> required_text(const json& arguments, std::string_view key) {
  const json* value = json_member(arguments, key);
  if (value != nullptr && value->is_string()) return value->get<std::string>();
  return fail("missing '" + std::string(key) + "'");
}

std::optional<std::string> optional_text(const json& arguments, std::string_view key) {
  const json* value = json_member(arguments, key);
  if (value != nullptr && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

bool flag(const json& arguments, std::string_view key, bool fallback) {
  const json* value = json_member(arguments, key);
  if (value != nullptr && value->is_boolean()) return value->get<bool>();
  return fallback;
}

std::uint8_t click_count(const json& arguments) {
  const json* value = json_member(arguments, "click_count");
  if (value == nullptr || !is_integer(*value)) return 1;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n < 256 ? std::uint8_t(n) : 1;
  }
  const auto n = value->get<std::int64_t>();
  return n >= 0 && n < 256 ? std::uint8_t(n) : 1;
}


std::string rounded(double value) {
  const double r = std::round(value);
  if (!std::isfinite(r)) return std::to_string(value);
  if (r == 0) return "0";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f", r);
  return buffer;
}

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, pos, length);
    if (c && (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F))) return true;
    pos += std::max<std::size_t>(length, 1);
  }
  return false;
}

json action_result(std::string action, const ComputerWindow& window, std::string detail,
                   std::optional<ComputerCursor> cursor = std::nullopt) {
  ComputerActionResult result;
  result.action = std::move(action);
  result.window = window;
  result.detail = std::move(detail);
  result.cursor = std::move(cursor);
  return to_json(result);
}

// ---- Window tools ----

ToolAnswer list_windows(DesktopContext& context) {
  auto windows = list_computer_windows(context);
  if (!windows) return fail(windows.error());
  json list = json::array();
  for (const ComputerWindow& window : *windows) {
    // Protected applications never show up in a window listing.
    if (!window.protected_program) list.push_back(to_json(window));
  }
  return json{{"windows", std::move(list)}};
}

Task<ToolAnswer> activate(DesktopContext& context, const json& arguments) {
  auto id = u32_argument(arguments, "window_id");
  if (!id) co_return fail(id.error());
  auto target = find_target_window(context, *id, std::nullopt);
  if (!target) co_return fail(target.error());
  auto focusing = focus_window(context, *target);
  Result<ComputerWindow> focused = co_await std::move(focusing);
  if (!focused) co_return fail(focused.error());
  reset_window_observation(context.session, *focused);
  co_return action_result("activate", *focused, "Activated " + focused->app);
}

Task<ToolAnswer> launch(DesktopContext& context, const json& arguments) {
  auto app = required_text(arguments, "app");
  if (!app) co_return fail(app.error());
  if (trim_unicode_space(*app).empty() || has_control_character(*app) || app->find("..") != std::string::npos) {
    co_return fail(ax_failure("invalid app identifier"));
  }
  const std::vector<std::string> candidates = app_name_candidates(*app);
  auto open = matching_open_windows(context, *app);
  if (!open) co_return fail(open.error());
  if (open->size() == 1) {
    auto focusing = focus_window(context, open->front());
    Result<ComputerWindow> focused = co_await std::move(focusing);
    if (!focused) co_return fail(focused.error());
    reset_window_observation(context.session, *focused);
    co_return action_result("launch", *focused,
                            "Activated existing " + focused->app + " window; observe it before any keyboard action");
  }
  if (open->size() > 1) {
    co_return fail(ax_failure("multiple open windows match " + debug_text(*app) +
                              "; call computer.list_windows and computer.observe with the exact window_id instead of "
                              "launching"));
  }
  if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) co_return fail(live.error());
  auto launching = launch_and_focus_app(context, *app);
  Status launched = co_await std::move(launching);
  if (!launched) co_return fail(launched.error());
  for (int attempt = 0; attempt < context.timings.launch_window_attempts; ++attempt) {
    co_await sleep_for(context.timings.launch_poll);
    for (const std::string& candidate : candidates) {
      auto window = find_target_window(context, std::nullopt, candidate);
      if (!window) continue;
      reset_window_observation(context.session, *window);
      co_return action_result("launch", *window, "Launched " + window->app);
    }
  }
  co_return fail(ax_failure("launched " + debug_text(*app) + ", but no targetable window appeared"));
}

// The observation's tree, when the window's element is where the window is.
Task<std::optional<std::pair<std::string, std::vector<ElementRef>>>> observation_tree(DesktopContext& context,
                                                                                     const ComputerWindow& window) {
  auto preparing = prepare_app_accessibility(context, window.app);
  co_await std::move(preparing);
  auto [element, pid] = window_element(context, window.id);
  (void)pid;
  if (!element) co_return std::nullopt;
  const std::optional<std::array<std::int32_t, 4>> rect = element_rect(context, *element);
  if (!rect) co_return std::nullopt;
  const auto near = [](long long a, long long b, long long limit) { return std::llabs(a - b) <= limit; };
  if (!near((*rect)[0], window.x, 32) || !near((*rect)[1], window.y, 32) || !near((*rect)[2], window.width, 64) ||
      !near((*rect)[3], window.height, 64)) {
    co_return std::nullopt;
  }
  std::vector<ElementRef> elements;
  auto [text, truncated] = render_observation_tree(context, *element, elements);
  std::string tree = compact_tree_text(text);
  if (truncated) {
    if (!tree.empty()) tree += '\n';
    tree += kTruncatedTree;
  }
  co_return std::pair{std::move(tree), std::move(elements)};
}

Task<ToolAnswer> observe(DesktopContext& context, const json& arguments) {
  auto id = optional_u32_argument(arguments, "window_id");
  if (!id) co_return fail(id.error());
  const std::optional<std::string> app = optional_text(arguments, "app");
  const bool with_screenshot = flag(arguments, "include_screenshot", true);
  const bool with_tree = flag(arguments, "include_accessibility", true);
  std::optional<std::string_view> name;
  if (app) name = *app;
  auto target = find_target_window(context, *id, name);
  if (!target) co_return fail(target.error());
  auto focusing = focus_window(context, *target);
  Result<ComputerWindow> focused = co_await std::move(focusing);
  if (!focused) co_return fail(focused.error());
  WindowObservation observation;
  observation.window = *focused;
  ComputerObservation result;
  result.window = *focused;
  if (with_screenshot) {
    auto shot = capture_window_screenshot(context, focused->id);
    if (!shot) co_return fail(shot.error());
    observation.screenshot = shot->first;
    observation.fingerprint = shot->second;
    result.screenshot = shot->first;
  }
  if (with_tree) {
    auto reading = observation_tree(context, *focused);
    auto tree = co_await std::move(reading);
    if (tree) {
      result.accessibility_tree = std::move(tree->first);
      observation.elements = std::move(tree->second);
    }
  }
  observation.keyboard_ready = result.screenshot.has_value() || result.accessibility_tree.has_value();
  store_window_observation(context.session, focused->id, std::move(observation));
  co_return to_json(result);
}

// ---- Acting tools ----

struct KeyboardTarget {
  std::uint32_t window_id = 0;
  ComputerWindow window;
  ElementRef element;
};

// Where the keystrokes of a call go: the element `element_index` names in the latest observation of
// `window_id`, else that window's focused element.
Task<Result<KeyboardTarget>> keyboard_target(DesktopContext& context, const json& arguments) {
  auto id = u32_argument(arguments, "window_id");
  if (!id) co_return fail(id.error());
  auto index_argument = element_index_argument(arguments);
  if (!index_argument) co_return fail(index_argument.error());
  const std::uint32_t window_id = *id;
  const std::optional<std::size_t> index = *index_argument;
  auto observation = keyboard_target_observation(context.session, window_id);
  if (!observation) co_return fail(observation.error());
  auto checking = ensure_screenshot_fresh(context, *observation);
  Result<ComputerWindow> fresh = co_await std::move(checking);
  if (!fresh) co_return fail(fresh.error());
  if (index) {
    auto element = observed_element(*observation, *index);
    if (!element) co_return fail(element.error());
    co_return KeyboardTarget{window_id, *fresh, *element};
  }
  std::optional<ElementRef> root;
  if (context.desktop->is_window(window_id)) root = element_from_window(context, window_id);
  if (!root) co_return fail(ax_failure("target window is no longer accessible"));
  std::optional<ElementRef> focused = focused_element_within(context, *root);
  co_return KeyboardTarget{window_id, *fresh, focused ? *focused : *root};
}

Task<ToolAnswer> click(DesktopContext& context, const json& arguments) {
  auto id = u32_argument(arguments, "window_id");
  if (!id) co_return fail(id.error());
  const std::optional<std::string> screenshot_id = optional_text(arguments, "screenshot_id");
  auto index = element_index_argument(arguments);
  if (!index) co_return fail(index.error());
  const std::optional<double> x = optional_number(arguments, "x");
  const std::optional<double> y = optional_number(arguments, "y");
  const std::string button = optional_text(arguments, "button").value_or("left");
  const std::uint8_t count = click_count(arguments);
  const std::uint8_t clicks = count == 0 ? 1 : std::min<std::uint8_t>(count, 3);

  auto observation = latest_window_observation(context.session, *id);
  if (!observation) co_return fail(observation.error());
  auto checking = ensure_screenshot_fresh(context, *observation);
  Result<ComputerWindow> window = co_await std::move(checking);
  if (!window) co_return fail(window.error());

  std::optional<ComputerCursor> cursor;
  std::string detail;
  // The window as it is just before the click itself (after any hover), to see the click's own effect.
  std::optional<std::uint64_t> before = window_picture_hash(context, *id);
  if (!*index) {
    if (!x) co_return fail(ax_failure("x is required for a coordinate click"));
    if (!y) co_return fail(ax_failure("y is required for a coordinate click"));
    auto point = map_screenshot_point(*observation, screenshot_id, *x, *y);
    if (!point) co_return fail(point.error());
    if (auto front = ensure_window_in_front_at(context, *id, point->first, point->second); !front) {
      co_return fail(front.error());
    }
    if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) co_return fail(live.error());
    if (auto clicked = click_at_point(context, point->first, point->second, button, clicks); !clicked) {
      co_return fail(clicked.error());
    }
    cursor = cursor_record(*observation, "click", point->first, point->second, std::nullopt, button);
    detail = "Clicked screenshot point (" + rounded(*x) + ", " + rounded(*y) + ")";
  } else {
    const std::size_t element_index = **index;
    auto element = observed_element(*observation, element_index);
    if (!element) co_return fail(element.error());
    const std::optional<ScreenPoint> point = element_click_point(context, *element);
    std::string lower = button;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string at = "Clicked element " + std::to_string(element_index);
    const auto ripple = [&] {
      if (point && context.show_click_ripple) context.show_click_ripple(point->first, point->second);
    };
    // A button pressed at the element's point goes to the window in front there.
    const auto in_front = [&]() -> Status {
      return point ? ensure_window_in_front_at(context, *id, point->first, point->second) : Status{};
    };
    if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) co_return fail(live.error());
    if (lower == "left" && clicks >= 2) {
      if (!point) co_return fail(ax_failure("multi-click failed: element has no on-screen position"));
      if (auto front = in_front(); !front) co_return fail(front.error());
      if (auto clicked = click_at_point(context, point->first, point->second, "left", clicks); !clicked) {
        co_return fail(clicked.error());
      }
      detail = at + " at its on-screen position";
    } else if (lower == "left") {
      auto hovering = hover_element_point(context, point);
      Status hovered = co_await std::move(hovering);
      if (!hovered) co_return fail(hovered.error());
      if (point) before = window_picture_hash(context, *id);
      if (context.desktop->action_runs_in_bus_call(element_ref(*element))) {
        // Only where it shows: its box elsewhere may lie over another element.
        if (auto clicked = click_element_centre(context, *element); !clicked) co_return fail(clicked.error());
        detail = at + " at its on-screen position";
      } else if (auto invoked = invoke_element(context, *element)) {
        ripple();
        detail = at;
      } else if (point) {
        if (auto front = in_front(); !front) co_return fail(front.error());
        if (auto clicked = click_at_point(context, point->first, point->second, "left", 1); !clicked) {
          co_return fail(clicked.error());
        }
        detail = at + " at its on-screen position";
      } else {
        co_return fail(invoked.error());
      }
    } else if (lower == "right") {
      if (count >= 2) co_return fail(ax_failure("right-click only supports click_count 1"));
      auto hovering = hover_element_point(context, point);
      Status hovered = co_await std::move(hovering);
      if (!hovered) co_return fail(hovered.error());
      if (auto front = in_front(); !front) co_return fail(front.error());
      if (auto clicked = right_click_element(context, *element); !clicked) co_return fail(clicked.error());
      ripple();
      detail = at;
    } else if (lower == "middle") {
      co_return fail(ax_failure("middle-click requires screenshot coordinates"));
    } else {
      co_return fail(ax_failure("unsupported mouse button " + debug_text(lower)));
    }
    if (point) cursor = cursor_record(*observation, "click", point->first, point->second, std::nullopt, button);
  }
  invalidate_window_observation(context.session, *id);
  auto settling = await_window_settled(context, *id, before, context.timings.input_settle);
  co_await std::move(settling);
  co_return action_result("click", *window, std::move(detail), std::move(cursor));
}

enum class PointerKind { move, scroll, drag };

Task<ToolAnswer> pointer(DesktopContext& context, const json& arguments, PointerKind kind) {
  auto id = u32_argument(arguments, "window_id");
  if (!id) co_return fail(id.error());
  const std::optional<std::string> screenshot_id = optional_text(arguments, "screenshot_id");
  double x = 0, y = 0, end_x = 0, end_y = 0;
  std::int32_t delta_x = 0, delta_y = 0;
  if (kind == PointerKind::drag) {
    for (auto [key, out] : {std::pair{"start_x", &x}, {"start_y", &y}, {"end_x", &end_x}, {"end_y", &end_y}}) {
      auto value = number_argument(arguments, key);
      if (!value) co_return fail(value.error());
      *out = *value;
    }
  } else {
    for (auto [key, out] : {std::pair{"x", &x}, {"y", &y}}) {
      auto value = number_argument(arguments, key);
      if (!value) co_return fail(value.error());
      *out = *value;
    }
  }
  if (kind == PointerKind::scroll) {
    auto dx = int_argument(arguments, "delta_x", 0);
    if (!dx) co_return fail(dx.error());
    auto dy = int_argument(arguments, "delta_y", std::nullopt);
    if (!dy) co_return fail(dy.error());
    delta_x = *dx;
    delta_y = *dy;
  }
  auto observation = latest_window_observation(context.session, *id);
  if (!observation) co_return fail(observation.error());
  auto checking = ensure_screenshot_fresh(context, *observation);
  Result<ComputerWindow> window = co_await std::move(checking);
  if (!window) co_return fail(window.error());
  auto start = map_screenshot_point(*observation, screenshot_id, x, y);
  if (!start) co_return fail(start.error());
  std::optional<std::pair<double, double>> end;
  if (kind == PointerKind::drag) {
    auto mapped = map_screenshot_point(*observation, screenshot_id, end_x, end_y);
    if (!mapped) co_return fail(mapped.error());
    end = *mapped;
  }
  // A move only hovers; a wheel or a drag acts on the window in front at its points.
  if (kind != PointerKind::move) {
    for (const auto& at : {std::optional(*start), end}) {
      if (!at) continue;
      if (auto front = ensure_window_in_front_at(context, *id, at->first, at->second); !front) {
        co_return fail(front.error());
      }
    }
  }
  if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) co_return fail(live.error());
  const std::optional<std::uint64_t> before = window_picture_hash(context, *id);
  Status done;
  std::string verb, detail, cursor_kind;
  switch (kind) {
    case PointerKind::move:
      done = move_pointer(context, start->first, start->second);
      verb = cursor_kind = "move";
      detail = "Moved pointer to (" + rounded(x) + ", " + rounded(y) + ")";
      break;
    case PointerKind::scroll:
      done = scroll_at_point(context, start->first, start->second, delta_x, delta_y);
      verb = cursor_kind = "scroll";
      detail = "Scrolled by (" + std::to_string(delta_x) + ", " + std::to_string(delta_y) + ")";
      break;
    case PointerKind::drag:
      done = drag_pointer(context, start->first, start->second, end->first, end->second);
      verb = cursor_kind = "drag";
      detail = "Dragged from (" + rounded(x) + ", " + rounded(y) + ") to (" + rounded(end_x) + ", " + rounded(end_y) + ")";
      break;
  }
  if (!done) co_return fail(done.error());
  std::optional<ComputerCursor> cursor =
      cursor_record(*observation, cursor_kind, start->first, start->second, end, std::nullopt);
  invalidate_window_observation(context.session, *id);
  auto settling = await_window_settled(context, *id, before, context.timings.input_settle);
  co_await std::move(settling);
  co_return action_result(verb, *window, std::move(detail), std::move(cursor));
}

Task<ToolAnswer> type(DesktopContext& context, const json& arguments) {
  auto text = required_text(arguments, "text");
  if (!text) co_return fail(text.error());
  const bool submit = flag(arguments, "submit", false);
  const bool replace = flag(arguments, "replace", false);
  auto targeting = keyboard_target(context, arguments);
  Result<KeyboardTarget> target = co_await std::move(targeting);
  if (!target) co_return fail(target.error());
  const std::uint32_t id = target->window_id;
  if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) co_return fail(live.error());
  const std::optional<std::uint64_t> before = window_picture_hash(context, id);
  Status typed = replace ? replace_text(context, target->element, *text, submit)
                         : type_text(context, target->element, *text, submit);
  if (!typed) co_return fail(typed.error());
  invalidate_window_observation(context.session, id);
  auto settling = await_window_settled(context, id, before, context.timings.input_settle);
  co_await std::move(settling);
  co_return action_result("type", target->window, typed_detail(replace, scalar_count(*text)));
}

bool is_copy_shortcut(std::string_view key) {
  std::string normal;
  for (char c : trim_unicode_space(key)) {
    if (c == ' ') continue;
    normal.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  }
  return normal == "ctrl+c" || normal == "control+c" || normal == "cmd+c" || normal == "meta+c";
}

Task<ToolAnswer> key(DesktopContext& context, const json& arguments) {
  auto keys = required_text(arguments, "key");
  if (!keys) co_return fail(keys.error());
  auto targeting = keyboard_target(context, arguments);
  Result<KeyboardTarget> target = co_await std::move(targeting);
  if (!target) co_return fail(target.error());
  const std::uint32_t id = target->window_id;
  const bool copy = is_copy_shortcut(*keys);
  const std::uint32_t before = copy ? context.desktop->clipboard_sequence() : 0;
  if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) co_return fail(live.error());
  const std::optional<std::uint64_t> shown = window_picture_hash(context, id);
  if (auto pressed = press_key_combo(context, target->element, *keys); !pressed) co_return fail(pressed.error());
  if (copy) {
    co_await sleep_for(context.timings.copy_check);
    const std::uint32_t after = context.desktop->clipboard_sequence();
    if (before != 0 && after != 0 && before == after) {
      co_return fail(
          agent_failure("Ctrl+C did not update the clipboard. Select the source visibly or use computer.read_text plus "
                        "computer.clipboard write, then verify the clipboard before pasting."));
    }
  }
  invalidate_window_observation(context.session, id);
  auto settling = await_window_settled(context, id, shown, context.timings.input_settle);
  co_await std::move(settling);
  co_return action_result("key", target->window, "Pressed " + *keys);
}

// ---- Reading tools ----

ToolAnswer read_text(DesktopContext& context, const json& arguments) {
  auto id = u32_argument(arguments, "window_id");
  if (!id) return fail(id.error());
  const std::optional<std::string> screenshot_id = optional_text(arguments, "screenshot_id");
  auto observation = latest_window_observation(context.session, *id);
  if (!observation) return fail(observation.error());
  auto shot = require_current_screenshot(*observation, screenshot_id);
  if (!shot) return fail(shot.error());
  std::optional<std::string> text;
  std::string source = "accessibility";
  if (context.desktop->is_window(*id)) {
    if (auto root = element_from_window(context, *id)) {
      if (auto focused = focused_element_within(context, *root)) {
        auto value = read_element_attribute(context, *focused, "AXValue");
        if (has_text(value)) text = std::move(*value);
      }
    }
  }
  if (!text) {
    auto read = ocr::read_file_text(shot->path, std::nullopt);
    // The reader's failures already carry their computer-use kind.
    if (!read) return fail(std::move(read.error()));
    text = std::move(*read);
    source = "ocr";
  }
  ComputerTextReading reading{observation->window, shot->id, source, normalize_line_breaks(*text)};
  return to_json(reading);
}

Task<ToolAnswer> clipboard(DesktopContext& context, const json& arguments) {
  auto action = required_text(arguments, "action");
  if (!action) co_return fail(action.error());
  const std::optional<std::string> text = optional_text(arguments, "text");
  const Error too_long = agent_failure("clipboard text exceeds " + std::to_string(kClipboardLimit) + " characters");
  if (*action == "read") {
    auto reading = read_clipboard_text(context);
    Result<std::string> read = co_await std::move(reading);
    if (!read) co_return fail(read.error());
    if (scalar_count(*read) > kClipboardLimit) co_return fail(too_long);
    const std::uint64_t characters = scalar_count(*read);
    co_return to_json(ComputerClipboardResult{"read", std::move(*read), characters});
  }
  if (*action == "write") {
    if (!text) co_return fail(agent_failure("clipboard write requires text"));
    if (scalar_count(*text) > kClipboardLimit) co_return fail(too_long);
    if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) co_return fail(live.error());
    auto writing = context.desktop->write_clipboard(*text);
    Status written = co_await std::move(writing);
    if (!written) {
      // The clipboard's own failures may already say what they are about.
      constexpr std::string_view kPrefix = "could not write clipboard: ";
      std::string why = written.error().what();
      co_return fail(agent_failure(why.starts_with(kPrefix) ? std::move(why) : std::string(kPrefix) + why));
    }
    auto reading = read_clipboard_text(context);
    Result<std::string> back = co_await std::move(reading);
    if (!back) co_return fail(back.error());
    if (!clipboard_text_matches(*back, *text)) {
      co_return fail(agent_failure("clipboard write verification did not match the requested text"));
    }
    if (scalar_count(*back) > kClipboardLimit) co_return fail(too_long);
    const std::uint64_t characters = scalar_count(*back);
    co_return to_json(ComputerClipboardResult{"write", std::move(*back), characters});
  }
  co_return fail(agent_failure("clipboard action must be read or write"));
}

Task<ToolAnswer> run_tool(DesktopContext& context, const std::string& tool, const json& arguments) {
  if (tool == "computer.list_windows") co_return list_windows(context);
  if (tool == "computer.activate") co_return co_await activate(context, arguments);
  if (tool == "computer.launch") co_return co_await launch(context, arguments);
  if (tool == "computer.observe") co_return co_await observe(context, arguments);
  if (tool == "computer.click") co_return co_await click(context, arguments);
  if (tool == "computer.move") co_return co_await pointer(context, arguments, PointerKind::move);
  if (tool == "computer.scroll") co_return co_await pointer(context, arguments, PointerKind::scroll);
  if (tool == "computer.drag") co_return co_await pointer(context, arguments, PointerKind::drag);
  if (tool == "computer.type") co_return co_await type(context, arguments);
  if (tool == "computer.key") co_return co_await key(context, arguments);
  if (tool == "computer.read_text") co_return read_text(context, arguments);
  if (tool == "computer.clipboard") co_return co_await clipboard(context, arguments);
  co_return fail("Unknown Computer Use tool: " + tool);
}

}  // namespace

std::string normalize_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool clipboard_text_matches(std::string_view a, std::string_view b) {
  return normalize_line_breaks(a) == normalize_line_breaks(b);
}

Task<Result<std::string>> read_clipboard_text(DesktopContext& context) {
  auto reading = context.desktop->read_clipboard();
  Result<std::string> read = co_await std::move(reading);
  if (!read) co_return fail(agent_failure(read.error().what()));
  co_return std::move(*read);
}

Task<ToolAnswer> computer_tool_dispatch(DesktopContext context, std::string session_id, std::string tool_name,
                                        json arguments) {
  auto scope = session_scope(session_id, context.session.observations, context.session.abandoned);
  if (!scope) co_return fail(scope.error());
  context.session = std::move(*scope);
  auto running = run_tool(context, tool_name, arguments);
  ToolAnswer answer = co_await std::move(running);
  co_return answer;
}

Task<ToolAnswer> computer_tool_dispatch(DesktopContext context, const ComputerToolCall& call, json arguments) {
  if (call.observations) context.session.observations = call.observations;
  context.session.abandoned = call.abandoned;
  auto running = computer_tool_dispatch(std::move(context), call.session_id, call.tool_name, std::move(arguments));
  co_return co_await std::move(running);
}

}  // namespace tavrin::cua::computer
