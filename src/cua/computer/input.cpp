// Pointer and keyboard input for the tools: the pointer glides to its target in eased steps, then the
// button, wheel or key events go out in as few bursts as possible; keyboard input only ever goes to a
// window in the foreground, and nothing is sent for an action the broker gave up on.
#include <algorithm>
#include <climits>
#include <limits>
#include <cmath>
#include <map>
#include <thread>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "cua/ax/ax.hpp"
#include "cua/computer/live.hpp"

namespace tavrin::cua::computer {

namespace {

using platform::InputEvent;

// The characters typed between two checks that the target window still has the foreground.
constexpr std::size_t kTypedPiece = 32;

const std::string kLostFocus =
    "the target window lost foreground focus before keyboard input; activate and observe it again";

// Keyboard input goes to the focused element of the foreground window, and each action checks that window
// before it types: an element that does not take the focus leaves the input to whatever has it there.
// Answers whether the element took the focus.
bool offer_focus(DesktopContext& context, const ElementRef& element, std::string_view action) {
  Status focused = context.desktop->grab_focus(element_ref(element));
  if (focused) return true;
  log_info("computer-use", "{}: the element did not take the focus ({}); input goes to the focus of its window", action,
           focused.error().what());
  return false;
}

constexpr int kFocusClimb = 64;

// Whether keys sent now reach the element: the keyboard focus of its window is on it or inside it (a
// combo box's entry). A focus that cannot be read is left to the window.
bool keyboard_focus_on(DesktopContext& context, const ElementRef& element) {
  ax::AxService ax(*context.desktop);
  const platform::AccessibleRef& target = element_ref(element);
  std::optional<platform::AccessibleRef> focused;
  if (auto pid = context.desktop->window_pid(target.window)) {
    if (auto root = ax.element_for_process(*pid)) focused = ax.focused_element_within(*root);
  }
  if (!focused) return true;
  std::optional<platform::AccessibleRef> current = std::move(focused);
  for (int depth = 0; current && depth < kFocusClimb; ++depth) {
    if (ax::AxService::same_element(*current, target)) return true;
    current = ax.parent_element(*current);
  }
  return false;
}

// Typed text goes to the element only when the focus is on it: focus on another element would take text
// meant for this one.
Status require_keyboard_focus_on(DesktopContext& context, const ElementRef& element) {
  if (keyboard_focus_on(context, element)) return {};
  return fail(ax_failure("cannot type into the element: the keyboard focus is on another element of its window"));
}

void pause(std::chrono::milliseconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

std::int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= double(INT32_MIN)) return INT32_MIN;
  if (rounded >= double(INT32_MAX)) return INT32_MAX;
  return std::int32_t(rounded);
}

Error blocked(std::size_t delivered, std::size_t sent) {
  return ax_failure("input injection blocked: " + std::to_string(delivered) + "/" + std::to_string(sent) +
                    " events delivered (the target may be elevated or on the secure desktop, or another hook is "
                    "intercepting input)");
}

Status send_all(DesktopContext& context, const std::vector<InputEvent>& events) {
  if (events.empty()) return {};
  // A locker that came up meanwhile takes every key and click: they would go into its password field.
  if (context.desktop->screen_covered()) {
    return fail(ax_failure("the screen is locked or covered by a screen locker, so no input was sent; unlock the "
                           "screen and try again"));
  }
  const std::size_t delivered = context.desktop->send_input(events);
  if (delivered < events.size()) return fail(blocked(delivered, events.size()));
  return {};
}

std::optional<int> button_number(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "left") return 1;
  if (lower == "middle") return 2;
  if (lower == "right") return 3;
  return std::nullopt;
}

std::vector<InputEvent> enter_press() {
  return {InputEvent::key(0xff0d, true), InputEvent::key(0xff0d, false)};
}

// Whether a monitor shows the pixel; true when the desktop cannot tell its monitors.
bool on_screen(DesktopContext& context, platform::DesktopPoint point) {
  const std::vector<platform::DesktopRect> areas = context.desktop->screen_areas();
  if (areas.empty()) return true;
  return std::any_of(areas.begin(), areas.end(), [&](const platform::DesktopRect& area) {
    return point.x >= area.left && point.y >= area.top && std::int64_t(point.x) < std::int64_t(area.left) + area.width &&
           std::int64_t(point.y) < std::int64_t(area.top) + area.height;
  });
}

// The server stops the pointer at the edge of the screen, so a point beyond it would be pressed at the
// edge instead, on whatever lies there.
Status require_on_screen(DesktopContext& context, platform::DesktopPoint point) {
  if (on_screen(context, point)) return {};
  return fail(ax_failure("the point (" + std::to_string(point.x) + ", " + std::to_string(point.y) +
                         ") on the desktop is off the screen, so the pointer cannot reach it; move the window fully "
                         "onto the screen and observe it again"));
}

}  // namespace

Status move_pointer(DesktopContext& context, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return fail(ax_failure("mouse coordinates must be finite"));
  if (auto reachable = require_on_screen(context, {saturate(x), saturate(y)}); !reachable) return reachable;
  auto cursor = context.desktop->cursor_position();
  if (!cursor) return fail(ax_failure("read cursor position failed: " + cursor.error().what()));
  const double dx = x - double(cursor->x);
  const double dy = y - double(cursor->y);
  const int steps = std::clamp(int(std::ceil(std::hypot(dx, dy) / 42.0)), 4, 18);
  for (int i = 1; i <= steps; ++i) {
    const double t = double(i) / steps;
    const double eased = 1 - (1 - t) * (1 - t) * (1 - t);
    const platform::DesktopPoint step{saturate(double(cursor->x) + dx * eased), saturate(double(cursor->y) + dy * eased)};
    if (auto moved = context.desktop->set_cursor_position(step); !moved) {
      return fail(ax_failure("move cursor failed: " + moved.error().what()));
    }
    if (i < steps) pause(context.timings.glide_step);
  }
  return {};
}

Status click_at_point(DesktopContext& context, double x, double y, std::string_view button, std::uint8_t count) {
  if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) return fail(live.error());
  if (auto moved = move_pointer(context, x, y); !moved) return moved;
  pause(context.timings.after_glide);
  const std::optional<int> number = button_number(button);
  if (!number) return fail(ax_failure("unsupported mouse button " + debug_text(ascii_lower(button))));
  std::vector<InputEvent> events;
  for (int i = 0; i < std::max<int>(count, 1); ++i) {
    events.push_back(InputEvent::press(*number, true));
    events.push_back(InputEvent::press(*number, false));
  }
  if (auto sent = send_all(context, events); !sent) return sent;
  if (auto at = context.desktop->cursor_position(); at && context.show_click_ripple) context.show_click_ripple(at->x, at->y);
  return {};
}

Status drag_pointer(DesktopContext& context, double start_x, double start_y, double end_x, double end_y) {
  if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) return fail(live.error());
  // Both ends before the button goes down: a drag cut short at its end would drop at the screen's edge.
  if (std::isfinite(end_x) && std::isfinite(end_y)) {
    if (auto reachable = require_on_screen(context, {saturate(end_x), saturate(end_y)}); !reachable) return reachable;
  }
  if (auto moved = move_pointer(context, start_x, start_y); !moved) return moved;
  pause(context.timings.after_glide);
  if (auto pressed = send_all(context, {InputEvent::press(1, true)}); !pressed) return pressed;
  pause(context.timings.drag_pause);
  Status moved = move_pointer(context, end_x, end_y);
  pause(context.timings.drag_pause);
  // The button comes up even when the glide failed, so no drag is left hanging.
  Status released = send_all(context, {InputEvent::press(1, false)});
  if (!moved) return moved;
  return released;
}

Status scroll_at_point(DesktopContext& context, double x, double y, std::int32_t delta_x, std::int32_t delta_y) {
  if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) return fail(live.error());
  if (auto moved = move_pointer(context, x, y); !moved) return moved;
  const auto clamp32 = [](long long value) {
    return std::int32_t(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
  };
  std::vector<InputEvent> events;
  if (delta_y != 0) {
    const std::int32_t amount = clamp32(static_cast<long long>(delta_y) * 120);
    events.push_back(InputEvent::wheel(false, amount == INT32_MIN ? INT32_MAX : -amount));
  }
  if (delta_x != 0) events.push_back(InputEvent::wheel(true, clamp32(static_cast<long long>(delta_x) * 120)));
  return send_all(context, events);
}

Task<Status> hover_element_point(DesktopContext& context, std::optional<ScreenPoint> point) {
  // An element off the screen is not hovered; it can still be invoked.
  if (!point || !on_screen(context, {point->first, point->second})) co_return Status{};
  if (auto moved = move_pointer(context, point->first, point->second); !moved) co_return moved;
  co_await sleep_for(context.timings.hover);
  co_return Status{};
}

Status right_click_element(DesktopContext& context, const ElementRef& element) {
  const std::optional<ScreenPoint> point = element_click_point(context, element);
  if (!point) return fail(ax_failure("right-click failed: element has no on-screen position"));
  if (auto reachable = require_on_screen(context, {point->first, point->second}); !reachable) return reachable;
  if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) return fail(live.error());
  if (auto moved = context.desktop->set_cursor_position({point->first, point->second}); !moved) {
    return fail(ax_failure("right-click failed: " + moved.error().what()));
  }
  return send_all(context, {InputEvent::press(3, true), InputEvent::press(3, false)});
}

std::optional<ScreenPoint> element_click_point(DesktopContext& context, const ElementRef& element) {
  const std::optional<std::array<std::int32_t, 4>> rect = element_rect(context, element);
  if (!rect) return std::nullopt;
  const auto [left, top, width, height] = *rect;
  return ScreenPoint{std::int32_t(left + width / 2), std::int32_t(top + height / 2)};
}

std::optional<std::array<std::int32_t, 4>> element_rect(DesktopContext& context, const ElementRef& element) {
  const std::optional<platform::DesktopRect> box = context.desktop->extents(element_ref(element));
  if (!box || box->width < 0 || box->height < 0) return std::nullopt;
  // Toolkits put elements that are not on screen at the far corner of the coordinate space.
  if (box->left == INT32_MIN || box->top == INT32_MIN) return std::nullopt;
  if (static_cast<long long>(box->left) + box->width > INT32_MAX ||
      static_cast<long long>(box->top) + box->height > INT32_MAX) {
    return std::nullopt;
  }
  return std::array<std::int32_t, 4>{box->left, box->top, box->width, box->height};
}

bool element_in_foreground_window(DesktopContext& context, const ElementRef& element) {
  const std::uint32_t window = element_ref(element).window;
  return window != 0 && context.desktop->foreground_window() == window;
}

Status send_unicode_text(DesktopContext& context, const ElementRef& element, std::string_view text) {
  const std::string normal = normalize_line_breaks(text);
  // X hands each key event to whatever window holds the focus when the event comes, so a window the user
  // brings to the front meanwhile (a terminal) would take the rest of the text, and its Return keys. Lines
  // therefore go in pieces, each after a check that the element's window still has the foreground.
  const auto still_in_front = [&]() -> Status {
    if (!element_in_foreground_window(context, element)) return fail(ax_failure(kLostFocus));
    return {};
  };
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = normal.find('\n', start);
    const std::string_view line =
        std::string_view(normal).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!first) {
      if (auto front = still_in_front(); !front) return front;
      if (auto entered = send_all(context, enter_press()); !entered) return entered;
    }
    std::vector<InputEvent> events;
    for (std::size_t pos = 0; pos < line.size();) {
      std::size_t length = 1;
      const char32_t c = decode_utf8_at(line, pos, length).value_or(U'\uFFFD');
      pos += std::max<std::size_t>(length, 1);
      events.push_back(InputEvent::text(c, true));
      events.push_back(InputEvent::text(c, false));
      if (events.size() == 2 * kTypedPiece || pos >= line.size()) {
        if (auto front = still_in_front(); !front) return front;
        if (auto typed = send_all(context, events); !typed) return typed;
        events.clear();
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

std::optional<std::uint32_t> keysym_for_key(std::string_view name) {
  static const std::map<std::string, std::uint32_t, std::less<>> kNamed = {
      {"up", 0xff52},     {"down", 0xff54},      {"left", 0xff51},     {"right", 0xff53},  {"tab", 0xff09},
      {"esc", 0xff1b},    {"escape", 0xff1b},    {"enter", 0xff0d},    {"return", 0xff0d}, {"space", 0x20},
      {"delete", 0xffff}, {"forwarddelete", 0xffff}, {"insert", 0xff63}, {"home", 0xff50}, {"end", 0xff57},
      {"pageup", 0xff55}, {"pagedown", 0xff56},  {"backspace", 0xff08}};
  const std::string lower = ascii_lower(name);
  if (auto it = kNamed.find(lower); it != kNamed.end()) return it->second;
  // Letters name their key, whatever their case: ctrl+A is ctrl+a.
  if (lower.size() == 1 && ((lower[0] >= 'a' && lower[0] <= 'z') || (lower[0] >= '0' && lower[0] <= '9'))) {
    return std::uint32_t(static_cast<unsigned char>(lower[0]));
  }
  if (lower.size() >= 2 && lower[0] == 'f') {
    std::string_view digits = std::string_view(lower).substr(1);
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    // The number is read whole, leading zeros and all ("f005" is F5); past 24 it names no key.
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = std::min(n * 10 + (c - '0'), 100);
    }
    if (n >= 1 && n <= 24) return std::uint32_t(0xffbe + n - 1);
  }
  return std::nullopt;
}

namespace {

// Ctrl, Shift, Alt and the Windows key, in the order they go down.
constexpr std::uint32_t kModifierKeys[] = {0xffe3, 0xffe1, 0xffe9, 0xffeb};

std::optional<std::size_t> modifier_slot(std::string_view word) {
  if (word == "ctrl" || word == "control") return 0;
  if (word == "shift") return 1;
  if (word == "alt" || word == "option") return 2;
  if (word == "win" || word == "windows" || word == "meta" || word == "super") return 3;
  return std::nullopt;
}

// The combination as key events: modifiers (each once, in their own order) then the main key. Anything
// that is not modifiers ending in a key is one key name, looked up as written.
Result<std::vector<InputEvent>> key_combo_events(std::string_view keys) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t plus = keys.find('+', start);
    parts.push_back(ascii_lower(trim_unicode_space(keys.substr(start, plus == std::string_view::npos ? plus : plus - start))));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.size() >= 2) {
    bool held[4] = {false, false, false, false};
    bool combination = true;
    for (std::size_t i = 0; i + 1 < parts.size() && combination; ++i) {
      const std::optional<std::size_t> slot = parts[i].empty() ? std::nullopt : modifier_slot(parts[i]);
      if (slot) held[*slot] = true;
      else combination = false;
    }
    const std::optional<std::uint32_t> main = combination && !parts.back().empty() ? keysym_for_key(parts.back()) : std::nullopt;
    if (main) {
      std::vector<InputEvent> events;
      for (std::size_t m = 0; m < 4; ++m) {
        if (held[m]) events.push_back(InputEvent::key(kModifierKeys[m], true));
      }
      events.push_back(InputEvent::key(*main, true));
      events.push_back(InputEvent::key(*main, false));
      for (std::size_t m = 4; m-- > 0;) {
        if (held[m]) events.push_back(InputEvent::key(kModifierKeys[m], false));
      }
      return events;
    }
  }
  const std::optional<std::uint32_t> key = keysym_for_key(keys);
  if (!key) return fail(ax_failure("no key mapping for '" + std::string(keys) + "'"));
  return std::vector<InputEvent>{InputEvent::key(*key, true), InputEvent::key(*key, false)};
}

}  // namespace

Status press_key_combo(DesktopContext& context, const ElementRef& element, std::string_view keys) {
  const bool took_focus = offer_focus(context, element, "press keys");
  Result<std::vector<InputEvent>> events = key_combo_events(keys);
  if (!events) return fail(std::move(events.error()));
  if (!element_in_foreground_window(context, element)) return fail(ax_failure(kLostFocus));
  // Keys aimed at an element that refused the focus would act on another one of its window (a window's
  // own element, or its focused one, always holds its focus: keys without an element are never refused).
  if (!took_focus && !keyboard_focus_on(context, element)) {
    return fail(ax_failure("cannot press keys on the element: it did not take the keyboard focus, which is on another "
                           "element of its window; click the element first, or press the keys without an element to "
                           "send them to the focused one"));
  }
  if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) return fail(live.error());
  return send_all(context, *events);
}

Status type_text_then_submit(DesktopContext& context, const ElementRef& element, std::string_view text, bool submit) {
  if (auto typed = send_unicode_text(context, element, text); !typed) return typed;
  if (!submit) return {};
  if (!element_in_foreground_window(context, element)) return fail(ax_failure(kLostFocus));
  if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) return fail(live.error());
  return send_all(context, enter_press());
}

Status type_text(DesktopContext& context, const ElementRef& element, std::string_view text, bool submit) {
  offer_focus(context, element, "type text");
  if (!element_in_foreground_window(context, element)) return fail(ax_failure(kLostFocus));
  if (auto on = require_keyboard_focus_on(context, element); !on) return on;
  if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) return fail(live.error());
  return type_text_then_submit(context, element, text, submit);
}

Status clear_document_element(DesktopContext& context, const ElementRef& element) {
  ax::AxService ax(*context.desktop);
  const platform::AccessibleRef& document = element_ref(element);
  if (ax.element_role_word(document) != "WebArea" || !ax.read_element_text(document)) {
    return fail(ax_failure("cannot clear an unreadable or non-editable document"));
  }
  // There is no system error code here: the accessibility bus's own cause takes its place.
  if (Status focused = context.desktop->grab_focus(document); !focused) {
    return fail(ax_failure("UIA action failed (" + focused.error().what() + ")"));
  }
  if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) return fail(live.error());
  if (context.desktop->set_text(document, "")) return {};
  // The keyboard only when its focus is on this very document: select-all and backspace anywhere else
  // would empty another field.
  std::optional<platform::AccessibleRef> focused;
  if (auto pid = context.desktop->window_pid(document.window)) {
    if (auto root = ax.element_for_process(*pid)) focused = ax.focused_element_within(*root);
  }
  if (!focused || !ax::AxService::same_element(*focused, document)) {
    return fail(ax_failure("cannot focus the document to clear it"));
  }
  if (auto all = press_key_combo(context, element, "ctrl+a"); !all) return all;
  return press_key_combo(context, element, "backspace");
}

Status replace_text(DesktopContext& context, const ElementRef& element, std::string_view text, bool submit) {
  if (element_role(context, element) == "WebArea") {
    if (auto cleared = clear_document_element(context, element); !cleared) return cleared;
    offer_focus(context, element, "replace text");
    if (!element_in_foreground_window(context, element)) return fail(ax_failure(kLostFocus));
    if (auto on = require_keyboard_focus_on(context, element); !on) return on;
    return type_text_then_submit(context, element, text, submit);
  }
  return type_into_element(context, element, text, submit);
}

Status type_into_element(DesktopContext& context, const ElementRef& element, std::string_view text, bool submit) {
  offer_focus(context, element, "type into element");
  bool set = false;
  if (element_role(context, element) == "WebArea") {
    // A document is extended, never replaced: its text with the new text after it, then the caret to its end.
    // The text is read whole and strictly: one cut at a length, or a failed read taken for an empty
    // document, written back would lose the rest of the document. Without it the keys type at the caret.
    Result<platform::AccessibleInfo> current =
        context.desktop->describe_checked(element_ref(element), std::numeric_limits<std::size_t>::max());
    if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) return fail(live.error());
    if (current) {
      set = context.desktop->set_text(element_ref(element), current->value.value_or("") + std::string(text)).has_value();
    } else {
      log_info("computer-use", "type into element: the document's text could not be read ({}); typing at the caret",
               current.error().what());
    }
    if (set && element_in_foreground_window(context, element) && ensure_action_not_abandoned(context.session.abandoned)) {
      // A caret left where it was only misplaces later keys; the text itself is in.
      (void)send_all(context, {InputEvent::key(0xffe3, true), InputEvent::key(0xff57, true), InputEvent::key(0xff57, false),
                               InputEvent::key(0xffe3, false)});
    }
  } else {
    if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) return fail(live.error());
    set = context.desktop->set_text(element_ref(element), text).has_value();
  }
  if (!set) {
    if (!element_in_foreground_window(context, element)) return fail(ax_failure(kLostFocus));
    if (auto on = require_keyboard_focus_on(context, element); !on) return on;
    // The refused write may have taken long enough for the broker to give the call up.
    if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) return fail(live.error());
    if (auto typed = send_unicode_text(context, element, text); !typed) return typed;
  }
  if (!submit) return {};
  if (!element_in_foreground_window(context, element)) return fail(ax_failure(kLostFocus));
  if (auto live = ensure_action_not_abandoned(context.session.abandoned); !live) return fail(live.error());
  return send_all(context, enter_press());
}

Status invoke_element(DesktopContext& context, const ElementRef& element) {
  if (context.desktop->action_runs_in_bus_call(element_ref(element))) return click_element_centre(context, element);
  if (auto done = context.desktop->invoke(element_ref(element)); !done) {
    return fail(ax_failure("accessibility action failed: " + done.error().what()));
  }
  return {};
}

Status click_element_centre(DesktopContext& context, const ElementRef& element) {
  const platform::AccessibleRef& ref = element_ref(element);
  const std::optional<platform::AccessibleInfo> info = context.desktop->describe(ref, 0);
  if (!info || !ax::is_showing(*info)) return fail(ax_failure("the element does not show on the screen"));
  const std::optional<std::array<std::int32_t, 4>> rect = element_rect(context, element);
  if (!rect || (*rect)[2] <= 0 || (*rect)[3] <= 0) return fail(ax_failure("the element has no on-screen position"));
  if (!element_in_foreground_window(context, element)) return fail(ax_failure("the element's window is not in front"));
  const std::optional<ScreenPoint> point = element_click_point(context, element);
  if (!point) return fail(ax_failure("the element has no on-screen position"));
  if (auto reachable = require_on_screen(context, {point->first, point->second}); !reachable) return reachable;
  if (auto front = ensure_window_in_front_at(context, ref.window, point->first, point->second); !front) return front;
  return click_at_point(context, point->first, point->second, "left", 1);
}

}  // namespace tavrin::cua::computer
