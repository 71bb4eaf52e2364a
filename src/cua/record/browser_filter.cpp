#include "cua/record/browser_filter.hpp"

#include <utility>

namespace tavrin::cua::record {
namespace {

constexpr int kWebAreaClimb = 60;
constexpr std::chrono::seconds kLive{5};

// Copied under the lock; the walk that follows holds none.
struct Snapshot {
  std::optional<std::string> family;
  BrowserCapture capture = BrowserCapture::not_capturing;
  std::chrono::steady_clock::time_point last{};
};

Snapshot snapshot(const BrowserRecordingState& state) {
  std::lock_guard lock(state.mutex);
  return {state.family, state.capture, state.last_page_event};
}

bool live(const Snapshot& s, std::chrono::steady_clock::time_point now) {
  if (s.capture == BrowserCapture::not_capturing) return false;
  if (s.capture == BrowserCapture::no_page_event_yet) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - s.last) <= kLive;
}

bool same_browser(const Snapshot& s, std::string_view app) {
  if (!s.family) return false;
  const std::optional<std::string> family = browser_family(app);
  return family && *family == *s.family;
}

}  // namespace

int web_area_depth(ax::AxService& ax, const platform::AccessibleRef& element) {
  int count = 0;
  std::optional<platform::AccessibleRef> current = element;
  for (int examined = 0; current && examined < kWebAreaClimb; ++examined) {
    if (ax.element_role_word(*current) == "WebArea" && ++count == 2) return 2;
    current = ax.parent_element(*current);
  }
  return count;
}

bool in_armed_browser_page(UiContext& context, const TapEvent& event, std::string_view app,
                           const BrowserRecordingState& state, std::chrono::steady_clock::time_point now) {
  const Snapshot s = snapshot(state);
  if (!s.family || !live(s, now) || !same_browser(s, app)) return false;
  ax::AxService& ax = context.ax();
  const auto* click = std::get_if<TapClick>(&event);
  if (!click && !std::holds_alternative<TapText>(event) && !std::holds_alternative<TapKey>(event)) return false;
  // A browser that shows the desktop no accessibility tree (Chromium's default) cannot tell its page from
  // its own bars: the page recording, which sees the page's input, has it; recorded here as well it would
  // replay twice.
  const std::optional<platform::AccessibleRef> app_element = ax.element_for_process(tap_event_pid(event));
  if (!app_element && !(click && click->target)) return true;
  std::optional<platform::AccessibleRef> element;
  if (!click) {
    element = ax.focused_element_within(*app_element);
  } else if (click->target) {
    element = click->target->element;
  } else if (auto window = ax.find_process_window(click->pid)) {
    element = ax.element_at_point(*window, click->x, click->y);
  }
  return element && web_area_depth(ax, *element) == 1;
}

bool browser_recently_active(std::string_view app, const BrowserRecordingState& state,
                             std::chrono::steady_clock::time_point now) {
  const Snapshot s = snapshot(state);
  return same_browser(s, app) && live(s, now);
}

}  // namespace tavrin::cua::record
