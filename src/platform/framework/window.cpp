#include "platform/framework/window.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/framework/app_core.hpp"

namespace tavrin::platform::framework {

namespace window_impl {

constexpr std::string_view kMonitorVariable = "TAVRIN_VIRTUAL_MONITOR";

Error missing_window(std::string_view label) { return Error("window not found: " + std::string(label)); }

bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

PhysicalSize to_physical(LogicalSize size, double scale) {
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(size.width * scale)),
                      static_cast<std::uint32_t>(std::lround(size.height * scale))};
}

template <class Number>
bool parse_number(std::string_view text, Number& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Runs `change` on the window's state under the lock and then posts the events it produced.
template <class Change>
Status change_window(detail::AppCore& core, const std::string& label, Change change) {
  std::vector<std::pair<std::string, WindowEvent>> events;
  {
    std::lock_guard lock(core.ui_mutex);
    auto it = core.windows.find(label);
    if (it == core.windows.end()) return fail(missing_window(label));
    TAVRIN_RETURN_IF_ERROR(change(core, it->second, events));
  }
  for (auto& [target, event] : events) core.post_window_event(target, event);
  return {};
}

template <class Read>
auto read_window(const detail::AppCore& core, const std::string& label, Read read)
    -> Result<decltype(read(std::declval<const WindowSnapshot&>()))> {
  std::lock_guard lock(core.ui_mutex);
  auto it = core.windows.find(label);
  if (it == core.windows.end()) return fail(missing_window(label));
  return read(it->second);
}

using EventList = std::vector<std::pair<std::string, WindowEvent>>;

// A focused window gives the focus up and says so.
void lose_focus(const std::string& label, WindowSnapshot& w, EventList& events) {
  if (!w.focused) return;
  w.focused = false;
  events.emplace_back(label, WindowEvent(WindowEventKind::Focused).with_focused(false));
}

// Stores `value` in one member of the window's state; such a change has no event of its own.
template <class Value>
Status store_window_member(detail::AppCore& core, const std::string& label, Value WindowSnapshot::*member,
                           Value value) {
  return change_window(core, label, [&](auto&, WindowSnapshot& w, EventList&) -> Status {
    w.*member = std::move(value);
    return {};
  });
}

// Hiding and minimizing: the window leaves sight and gives the focus up.
Status leave_sight(detail::AppCore& core, const std::string& label, bool WindowSnapshot::*flag, bool value) {
  return change_window(core, label, [&](auto&, WindowSnapshot& w, EventList& events) -> Status {
    w.*flag = value;
    lose_focus(w.label, w, events);
    return {};
  });
}

}  // namespace window_impl

Result<Monitor> virtual_monitor() {
  Monitor monitor;
  monitor.name = "virtual";
  monitor.size = PhysicalSize{1920, 1080};
  monitor.scale_factor = 1.0;
  if (const char* value = std::getenv(window_impl::kMonitorVariable.data()); value && *value) {
    std::string_view text(value);
    auto bad = [&] {
      return fail("invalid " + std::string(window_impl::kMonitorVariable) + ": " + std::string(text), "invalid_input");
    };
    std::string_view dims = text;
    if (auto at = text.find('@'); at != std::string_view::npos) {
      dims = text.substr(0, at);
      if (!window_impl::parse_number(text.substr(at + 1), monitor.scale_factor) ||
          !window_impl::positive_finite(monitor.scale_factor)) {
        return bad();
      }
    }
    auto x = dims.find('x');
    if (x == std::string_view::npos) return bad();
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (!window_impl::parse_number(dims.substr(0, x), width) || !window_impl::parse_number(dims.substr(x + 1), height) ||
        width == 0 || height == 0 || width > 100000 || height > 100000) {
      return bad();
    }
    monitor.size = PhysicalSize{width, height};
  }
  monitor.work_area_size = monitor.size;
  return monitor;
}

Window::Window(std::shared_ptr<detail::AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

AppHandle Window::app_handle() const { return AppHandle(core_); }

Result<std::shared_ptr<ResourceTable>> Window::resources() const {
  std::lock_guard lock(core_->ui_mutex);
  if (!core_->windows.contains(label_)) return fail(window_impl::missing_window(label_));
  auto& table = core_->resources[label_];
  if (!table) table = std::make_shared<ResourceTable>();
  return table;
}

Result<WindowSnapshot> Window::snapshot() const {
  return window_impl::read_window(*core_, label_, [](const WindowSnapshot& w) { return w; });
}

Result<std::string> Window::title() const {
  return window_impl::read_window(*core_, label_, [](const WindowSnapshot& w) { return w.title; });
}

Status Window::set_title(std::string title) const {
  return window_impl::store_window_member(*core_, label_, &WindowSnapshot::title, std::move(title));
}

Result<PhysicalSize> Window::inner_size() const {
  return window_impl::read_window(*core_, label_, [](const WindowSnapshot& w) {
    return window_impl::to_physical(w.size, w.scale_factor);
  });
}

Result<LogicalSize> Window::logical_size() const {
  return window_impl::read_window(*core_, label_, [](const WindowSnapshot& w) { return w.size; });
}

Status Window::set_size(LogicalSize size) const {
  if (!window_impl::positive_finite(size.width) || !window_impl::positive_finite(size.height)) {
    return fail("invalid window size", "invalid_input");
  }
  return window_impl::change_window(*core_, label_, [&](auto&, WindowSnapshot& w, window_impl::EventList& events) -> Status {
    if (w.size == size) return {};
    w.size = size;
    events.emplace_back(w.label, WindowEvent(WindowEventKind::Resized).with_size(window_impl::to_physical(size, w.scale_factor)));
    return {};
  });
}

Status Window::set_min_size(std::optional<LogicalSize> size) const {
  if (size && (!window_impl::positive_finite(size->width) || !window_impl::positive_finite(size->height))) {
    return fail("invalid window size", "invalid_input");
  }
  return window_impl::store_window_member(*core_, label_, &WindowSnapshot::min_size, size);
}

Result<PhysicalPosition> Window::outer_position() const {
  return window_impl::read_window(*core_, label_, [](const WindowSnapshot& w) { return w.position; });
}

Status Window::set_position(PhysicalPosition position) const {
  return window_impl::change_window(*core_, label_, [&](auto&, WindowSnapshot& w, window_impl::EventList& events) -> Status {
    if (w.position == position) return {};
    w.position = position;
    events.emplace_back(w.label, WindowEvent(WindowEventKind::Moved).with_position(position));
    return {};
  });
}

Status Window::center() const {
  return window_impl::change_window(*core_, label_, [&](detail::AppCore& core, WindowSnapshot& w,
                                                        window_impl::EventList& events) -> Status {
    if (!core.monitor) return fail(core.monitor.error());
    const Monitor& m = *core.monitor;
    PhysicalSize size = window_impl::to_physical(w.size, w.scale_factor);
    PhysicalPosition position{
        m.work_area_position.x + (static_cast<std::int32_t>(m.work_area_size.width) - static_cast<std::int32_t>(size.width)) / 2,
        m.work_area_position.y + (static_cast<std::int32_t>(m.work_area_size.height) - static_cast<std::int32_t>(size.height)) / 2};
    if (w.position == position) return {};
    w.position = position;
    events.emplace_back(w.label, WindowEvent(WindowEventKind::Moved).with_position(position));
    return {};
  });
}

Result<bool> Window::is_visible() const {
  return window_impl::read_window(*core_, label_, [](const WindowSnapshot& w) { return w.visible; });
}

Status Window::show() const {
  return window_impl::store_window_member(*core_, label_, &WindowSnapshot::visible, true);
}

Status Window::hide() const {
  return window_impl::leave_sight(*core_, label_, &WindowSnapshot::visible, false);
}

Result<bool> Window::is_focused() const {
  return window_impl::read_window(*core_, label_, [](const WindowSnapshot& w) { return w.focused; });
}

Status Window::set_focus() const {
  return window_impl::change_window(*core_, label_, [](detail::AppCore& core, WindowSnapshot& w,
                                                       window_impl::EventList& events) -> Status {
    if (w.focused) return {};
    // One window has the focus at a time.
    for (auto& [label, other] : core.windows) window_impl::lose_focus(label, other, events);
    w.focused = true;
    events.emplace_back(w.label, WindowEvent(WindowEventKind::Focused).with_focused(true));
    return {};
  });
}

Result<bool> Window::is_minimized() const {
  return window_impl::read_window(*core_, label_, [](const WindowSnapshot& w) { return w.minimized; });
}

Status Window::minimize() const {
  return window_impl::leave_sight(*core_, label_, &WindowSnapshot::minimized, true);
}

Status Window::unminimize() const {
  return window_impl::store_window_member(*core_, label_, &WindowSnapshot::minimized, false);
}

Result<double> Window::zoom() const {
  return window_impl::read_window(*core_, label_, [](const WindowSnapshot& w) { return w.zoom; });
}

Status Window::set_zoom(double factor) const {
  if (!window_impl::positive_finite(factor)) return fail("invalid zoom factor", "invalid_input");
  return window_impl::store_window_member(*core_, label_, &WindowSnapshot::zoom, factor);
}

Result<double> Window::scale_factor() const {
  return window_impl::read_window(*core_, label_, [](const WindowSnapshot& w) { return w.scale_factor; });
}

Status Window::set_scale_factor(double factor) const {
  if (!window_impl::positive_finite(factor)) return fail("invalid scale factor", "invalid_input");
  return window_impl::change_window(*core_, label_, [&](auto&, WindowSnapshot& w, window_impl::EventList& events) -> Status {
    if (w.scale_factor == factor) return {};
    w.scale_factor = factor;
    events.emplace_back(w.label, WindowEvent(WindowEventKind::ScaleFactorChanged)
                                     .with_scale_factor(factor)
                                     .with_size(window_impl::to_physical(w.size, factor)));
    return {};
  });
}

Result<std::optional<Monitor>> Window::current_monitor() const {
  std::lock_guard lock(core_->ui_mutex);
  auto it = core_->windows.find(label_);
  if (it == core_->windows.end()) return fail(window_impl::missing_window(label_));
  if (!core_->monitor) return fail(core_->monitor.error());
  Monitor monitor = *core_->monitor;
  monitor.scale_factor = it->second.scale_factor;
  return std::optional<Monitor>(std::move(monitor));
}

Result<Theme> Window::theme() const {
  return window_impl::read_window(*core_, label_, [](const WindowSnapshot& w) { return w.theme; });
}

Status Window::close() const {
  {
    std::lock_guard lock(core_->ui_mutex);
    if (!core_->windows.contains(label_)) return fail(window_impl::missing_window(label_));
  }
  core_->post_window_event(label_, WindowEvent(WindowEventKind::CloseRequested));
  return {};
}

Status Window::destroy() const {
  {
    std::lock_guard lock(core_->ui_mutex);
    if (!core_->windows.contains(label_)) return fail(window_impl::missing_window(label_));
  }
  auto core = core_;
  return core_->post([core, label = label_] { core->destroy_window(label); });
}

// ---------------------------------------------------------------------------------------------------------------
// The window side of AppHandle.

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  std::lock_guard lock(core_->ui_mutex);
  if (!core_->windows.contains(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

std::vector<Window> AppHandle::windows() const {
  std::lock_guard lock(core_->ui_mutex);
  std::vector<Window> out;
  for (const auto& label : core_->window_order) out.emplace_back(core_, label);
  return out;
}

Result<Window> AppHandle::create_window(const WindowConfig& config) const {
  if (config.label.empty()) return fail("a window needs a label", "invalid_input");
  if (!window_impl::positive_finite(config.size.width) || !window_impl::positive_finite(config.size.height)) {
    return fail("invalid window size", "invalid_input");
  }
  std::lock_guard lock(core_->ui_mutex);
  if (core_->windows.contains(config.label)) return fail("a window labelled " + config.label + " already exists");
  WindowSnapshot w;
  w.label = config.label;
  w.title = config.title;
  w.size = config.size;
  w.min_size = config.min_size;
  w.visible = config.visible;
  w.scale_factor = core_->monitor ? core_->monitor->scale_factor : 1.0;
  w.theme = core_->theme;
  w.drag_drop = config.drag_drop;
  w.zoom_hotkeys = config.zoom_hotkeys;
  if (config.center && core_->monitor) {
    const Monitor& m = *core_->monitor;
    PhysicalSize size = window_impl::to_physical(w.size, w.scale_factor);
    w.position = PhysicalPosition{
        (static_cast<std::int32_t>(m.work_area_size.width) - static_cast<std::int32_t>(size.width)) / 2,
        (static_cast<std::int32_t>(m.work_area_size.height) - static_cast<std::int32_t>(size.height)) / 2};
  }
  if (config.visible) {
    // A window that appears takes the focus from the others.
    for (auto& [label, other] : core_->windows) other.focused = false;
    w.focused = true;
  }
  core_->windows.emplace(config.label, std::move(w));
  core_->window_order.push_back(config.label);
  return Window(core_, config.label);
}

Result<Monitor> AppHandle::primary_monitor() const { return core_->monitor; }

Theme AppHandle::theme() const {
  std::lock_guard lock(core_->ui_mutex);
  return core_->theme;
}

void AppHandle::set_theme(Theme theme) const {
  std::vector<std::string> changed;
  {
    std::lock_guard lock(core_->ui_mutex);
    core_->theme = theme;
    for (auto& [label, w] : core_->windows) {
      if (w.theme != theme) {
        w.theme = theme;
        changed.push_back(label);
      }
    }
  }
  for (auto& label : changed) core_->post_window_event(label, WindowEvent(WindowEventKind::ThemeChanged).with_theme(theme));
}

}  // namespace tavrin::platform::framework
