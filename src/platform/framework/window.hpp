// Windows of the headless desktop framework. A window is state kept by the application (title, size,
// position, visibility, focus, zoom); a Window is a cheap handle to it by label, usable from any thread.
// Changes raise window events on the main thread; a close request can be prevented by the handler.
// Windows sit on one virtual monitor: a 1920x1080 work area at 0,0 with scale 1.0, or what
// TAVRIN_VIRTUAL_MONITOR says ("WxH" or "WxH@scale", for example "1280x720@1.5").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::platform::framework {

namespace detail {
class AppCore;
}
class AppHandle;
class ResourceTable;

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

enum class Theme { Light, Dark };

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  // The part not covered by panels; on the virtual monitor the whole of it.
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
};

// The monitor TAVRIN_VIRTUAL_MONITOR describes, or the default one; a malformed value is an error.
[[nodiscard]] Result<Monitor> virtual_monitor();

struct WindowConfig {
  std::string label = "main";
  std::string title;
  LogicalSize size{800, 600};
  // Kept as a hint, as window managers treat it: set_size does not clamp to it.
  std::optional<LogicalSize> min_size;
  bool visible = true;
  bool center = false;
  // The framework's own file-drop handling and the web view's zoom hot keys.
  bool drag_drop = true;
  bool zoom_hotkeys = true;
};

struct WindowSnapshot {
  std::string label;
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  PhysicalPosition position;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  double zoom = 1.0;
  double scale_factor = 1.0;
  Theme theme = Theme::Light;
  bool drag_drop = true;
  bool zoom_hotkeys = true;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized, ScaleFactorChanged, ThemeChanged };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}

  WindowEventKind kind() const { return kind_; }
  bool focused() const { return focused_; }
  PhysicalPosition position() const { return position_; }
  PhysicalSize size() const { return size_; }
  double scale_factor() const { return scale_factor_; }
  Theme theme() const { return theme_; }

  // Only meaningful for CloseRequested: the window stays.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

  WindowEvent& with_focused(bool v) { focused_ = v; return *this; }
  WindowEvent& with_position(PhysicalPosition v) { position_ = v; return *this; }
  WindowEvent& with_size(PhysicalSize v) { size_ = v; return *this; }
  WindowEvent& with_scale_factor(double v) { scale_factor_ = v; return *this; }
  WindowEvent& with_theme(Theme v) { theme_ = v; return *this; }

 private:
  WindowEventKind kind_;
  bool focused_ = false;
  PhysicalPosition position_;
  PhysicalSize size_;
  double scale_factor_ = 1.0;
  Theme theme_ = Theme::Light;
  bool close_prevented_ = false;
};

// Every operation fails with "window not found: <label>" once the window is gone.
class Window {
 public:
  Window(std::shared_ptr<detail::AppCore> core, std::string label);

  const std::string& label() const { return label_; }
  AppHandle app_handle() const;

  [[nodiscard]] Result<WindowSnapshot> snapshot() const;
  [[nodiscard]] Result<std::string> title() const;
  [[nodiscard]] Status set_title(std::string title) const;

  [[nodiscard]] Result<PhysicalSize> inner_size() const;
  [[nodiscard]] Result<LogicalSize> logical_size() const;
  [[nodiscard]] Status set_size(LogicalSize size) const;
  [[nodiscard]] Status set_min_size(std::optional<LogicalSize> size) const;
  [[nodiscard]] Result<PhysicalPosition> outer_position() const;
  [[nodiscard]] Status set_position(PhysicalPosition position) const;
  // Centres the window in its monitor's work area.
  [[nodiscard]] Status center() const;

  [[nodiscard]] Result<bool> is_visible() const;
  [[nodiscard]] Status show() const;
  [[nodiscard]] Status hide() const;
  [[nodiscard]] Result<bool> is_focused() const;
  [[nodiscard]] Status set_focus() const;
  [[nodiscard]] Result<bool> is_minimized() const;
  [[nodiscard]] Status minimize() const;
  [[nodiscard]] Status unminimize() const;

  // The web view's zoom factor (1.0 is 100 %).
  [[nodiscard]] Result<double> zoom() const;
  [[nodiscard]] Status set_zoom(double factor) const;

  [[nodiscard]] Result<double> scale_factor() const;
  // Stands for the window moving to a monitor with another scale: raises ScaleFactorChanged.
  [[nodiscard]] Status set_scale_factor(double factor) const;
  [[nodiscard]] Result<std::optional<Monitor>> current_monitor() const;
  [[nodiscard]] Result<Theme> theme() const;

  // A close request: the window-event handler sees CloseRequested and may prevent it; otherwise the
  // window is destroyed. When the last window goes, the application gets an exit request without code.
  [[nodiscard]] Status close() const;
  // Destroys the window without a close request.
  [[nodiscard]] Status destroy() const;

  // The window's resource table, made on first use and dropped with the window.
  [[nodiscard]] Result<std::shared_ptr<ResourceTable>> resources() const;

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

}  // namespace tavrin::platform::framework
