// The red "Stop Workflow Recording" pill shown while the user records a workflow demonstration. A click
// asks the recording to stop (it raises the pill's `stop_overlay_clicked` flag); a drag moves it, and the place a drag ended is kept
// per monitor. Unlike the computer-use overlays it takes mouse input and is opaque. The window itself
// comes from a StopOverlayHost; this module decides where it goes and what it shows.
//
//   auto overlay = create_stop_overlay(host, clicked);   // none: stop by the hotkey only
//   host events -> overlay->button_down(...), mouse_move(...), button_up(...), timer_tick()
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "cua/presentation/banner.hpp"

namespace tavrin::cua::presentation {

inline constexpr int kStopOverlayWidth = 340;
inline constexpr int kStopOverlayHeight = 60;

struct PixelPoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};

using MonitorId = std::uint64_t;

struct HostMonitor {
  MonitorId id = 0;
  PixelRect work;  // the work area
};

enum class PointerShape { Hand, Move };

// What the pill needs of the desktop, all on the thread that owns the window.
class StopOverlayHost {
 public:
  virtual ~StopOverlayHost() = default;
  // The monitor of the foreground window (nearest), else the primary one; none when no monitor can be read.
  virtual std::optional<HostMonitor> foreground_monitor() = 0;
  // The monitor nearest to a rectangle.
  virtual std::optional<HostMonitor> monitor_nearest(const PixelRect& rect) = 0;
  virtual PixelRect screen() = 0;
  virtual PixelPoint cursor_position() = 0;
  // How far the pointer may move before a press becomes a drag.
  virtual PixelPoint drag_threshold() = 0;
  // Creates and shows the window with an opaque picture (pixels outside the pill shape transparent).
  [[nodiscard]] virtual Status create_window(PixelRect rect, const std::vector<std::uint32_t>& argb) = 0;
  virtual void move_window(PixelPoint top_left) = 0;
  virtual std::optional<PixelRect> window_rect() = 0;
  virtual void set_pointer(PointerShape shape) = 0;
  virtual void capture_pointer(bool captured) = 0;
};

// Raised by a click on the pill; cleared when a pill is created. The watcher of the recording reads it.
using StopOverlayClicked = std::shared_ptr<std::atomic<bool>>;

// The pill's picture: #991B1B fill, a 2 px #EF4444 outline, a white stop square and the label.
[[nodiscard]] Result<std::vector<std::uint32_t>> render_stop_overlay();

// The label's font size in pixels (20 unless the face is too wide for the pill) and its width at that size.
struct StopOverlayLabel {
  int pixels = 20;
  int width = 0;
};
StopOverlayLabel stop_overlay_label();

class StopOverlay {
 public:
  StopOverlay(StopOverlayHost& host, MonitorId monitor, StopOverlayClicked stop_overlay_clicked)
      : host_(host), stop_overlay_clicked_(std::move(stop_overlay_clicked)), current_monitor_(monitor) {}

  void button_down();
  void mouse_move();
  void button_up();
  // Every 400 ms: follow the foreground window's monitor unless a drag is under way.
  void timer_tick();
  // The pointer over the pill.
  PointerShape pointer_shape() const { return dragging_ ? PointerShape::Move : PointerShape::Hand; }

  bool dragging() const { return dragging_; }
  MonitorId current_monitor() const { return current_monitor_; }

 private:
  StopOverlayHost& host_;
  const StopOverlayClicked stop_overlay_clicked_;
  std::map<MonitorId, PixelPoint> remembered_;
  MonitorId current_monitor_;
  PixelPoint grab_offset_;
  PixelPoint press_point_;
  bool pressed_ = false;
  bool dragging_ = false;
};

// (work right − 356, work top + 16); without a monitor (screen width − 356, 16).
PixelPoint stop_overlay_default_position(const std::optional<HostMonitor>& monitor, const PixelRect& screen);

// Creates and shows the pill on the foreground window's monitor; none (after a line on standard error)
// when the window cannot be made.
std::unique_ptr<StopOverlay> create_stop_overlay(StopOverlayHost& host, StopOverlayClicked stop_overlay_clicked);

}  // namespace tavrin::cua::presentation
