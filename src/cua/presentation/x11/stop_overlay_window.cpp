#include "cua/presentation/x11/stop_overlay_window.hpp"

#include <poll.h>

#include <algorithm>

#include "core/log.hpp"
#include "cua/presentation/stop_overlay.hpp"
#include "cua/presentation/x11/overlay_art.hpp"
#include "cua/presentation/x11/x11_overlay.hpp"
#include "platform/x11/display/x_display.hpp"

#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>
#include "cua/presentation/x11/x11_kit.hpp"
#undef Status

namespace tavrin::cua::presentation::x11 {

using platform::x11::open_x_display;
using platform::x11::XDisplay;
using platform::x11::XErrorTrap;

namespace {

// A monitor's number for the pill's memory of where a drag left it: its rectangle, which stays the same
// while the layout does.
MonitorId monitor_id(const MonitorArea& m) {
  const auto part = [](int v) { return static_cast<std::uint64_t>(static_cast<std::uint16_t>(v)); };
  return part(m.rect.left) << 48 | part(m.rect.top) << 32 | part(m.rect.width()) << 16 | part(m.rect.height());
}

HostMonitor host_monitor(const MonitorArea& m) { return HostMonitor{.id = monitor_id(m), .work = m.work}; }

// The pill's window on the window thread's connection. The monitors and the foreground window are read
// through the overlays' own surface, on a second connection of the same thread.
class X11StopOverlayHost final : public StopOverlayHost {
 public:
  X11StopOverlayHost(Display* display, std::shared_ptr<OverlaySurface> desktop)
      : display_(display), screen_(DefaultScreen(display)), desktop_(std::move(desktop)) {}

  ~X11StopOverlayHost() override {
    if (window_) XDestroyWindow(display_, window_);
    for (::Cursor c : {hand_, move_}) {
      if (c) XFreeCursor(display_, c);
    }
    XSync(display_, False);
  }

  ::Window window() const { return window_; }

  std::optional<HostMonitor> foreground_monitor() override {
    const std::vector<MonitorArea> monitors = desktop_->monitors();
    if (auto front = desktop_->foreground_window()) return host_monitor(monitor_nearest_rect(monitors, *front));
    return host_monitor(monitors.front());
  }

  std::optional<HostMonitor> monitor_nearest(const PixelRect& rect) override {
    return host_monitor(monitor_nearest_rect(desktop_->monitors(), rect));
  }

  PixelRect screen() override { return {0, 0, DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)}; }

  PixelPoint cursor_position() override {
    ::Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, RootWindow(display_, screen_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  // The distance a press may wander before it is a drag, as desktops commonly set it.
  PixelPoint drag_threshold() override { return {4, 4}; }

  tavrin::Status create_window(PixelRect rect, const std::vector<std::uint32_t>& argb) override {
    const kit::ArgbVisual visual = kit::argb_visual(display_, screen_);
    XErrorTrap trap(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0;
    attributes.border_pixel = 0;
    attributes.colormap = visual.colormap;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen_), rect.left, rect.top,
                            static_cast<unsigned>(rect.width()), static_cast<unsigned>(rect.height()), 0,
                            visual.depth, InputOutput, visual.visual,
                            CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWColormap | CWEventMask, &attributes);
    kit::set_utf8_name(display_, window_, "Tavrin");
    XClassHint hint{const_cast<char*>("tavrin"), const_cast<char*>("TavrinStopOverlay")};
    XSetClassHint(display_, window_, &hint);
    // Where nothing blends the window, the pixels outside the pill are cut away instead.
    int event = 0, error = 0;
    if ((visual.depth != 32 || !kit::composited(display_, screen_)) && XShapeQueryExtension(display_, &event, &error)) {
      std::vector<XRectangle> runs = kit::opaque_runs(argb, rect.width(), rect.height());
      XShapeCombineRectangles(display_, window_, ShapeBounding, 0, 0, runs.data(), static_cast<int>(runs.size()),
                              ShapeSet, Unsorted);
    }
    kit::put_background(display_, window_, visual, rect.width(), rect.height(), argb);
    hand_ = XCreateFontCursor(display_, XC_hand2);
    move_ = XCreateFontCursor(display_, XC_fleur);
    XDefineCursor(display_, window_, hand_);
    XMapRaised(display_, window_);
    if (trap.failed()) return fail(trap.error_text());
    return {};
  }

  void move_window(PixelPoint top_left) override {
    if (!window_) return;
    XMoveWindow(display_, window_, top_left.x, top_left.y);
    XRaiseWindow(display_, window_);
    XFlush(display_);
  }

  std::optional<PixelRect> window_rect() override {
    if (!window_) return std::nullopt;
    XErrorTrap trap(display_);
    XWindowAttributes a{};
    const bool read = XGetWindowAttributes(display_, window_, &a) != 0;
    if (trap.failed() || !read) return std::nullopt;
    return PixelRect{a.x, a.y, a.x + a.width, a.y + a.height};
  }

  void set_pointer(PointerShape shape) override {
    if (window_) XDefineCursor(display_, window_, shape == PointerShape::Move ? move_ : hand_);
  }

  void capture_pointer(bool captured) override {
    if (!window_) return;
    if (captured) {
      XGrabPointer(display_, window_, False, ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync,
                   None, None, CurrentTime);
    } else {
      XUngrabPointer(display_, CurrentTime);
    }
    XFlush(display_);
  }

 private:
  Display* const display_;
  const int screen_;
  const std::shared_ptr<OverlaySurface> desktop_;
  ::Window window_ = 0;
  ::Cursor hand_ = 0;
  ::Cursor move_ = 0;
};

void run_stop_overlay(const StopOverlayWindowOptions& options, const StopOverlayFlag& stop_requested,
                      const StopOverlayFlag& stopped, const StopOverlayFlag& closing) {
  auto connection = open_x_display(options.display, "stop overlay");
  if (!connection) {
    print_stderr_line("[cua] stop overlay: XOpenDisplay failed (" + connection.error().what() + "); stop via hotkey only");
    return;
  }
  Display* display = (*connection)->get();
  X11StopOverlayHost host(display, x11_overlay_surface(options.display, {}, {}));
  auto clicked = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<StopOverlay> overlay = create_stop_overlay(host, clicked);
  if (!overlay) {
    // Nothing can be recorded without the display: the recording stops as if the pill were clicked.
    if ((*connection)->lost()) stop_requested->store(true);
    return;
  }
  XFlush(display);
  const tavrin::Clock& clock = *options.clock;
  auto next_tick = clock.monotonic_now() + options.tick;
  while (!stopped->load() && !closing->load()) {
    while (XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      if (event.type == ButtonPress && event.xbutton.button == Button1) overlay->button_down();
      if (event.type == MotionNotify) overlay->mouse_move();
      if (event.type == ButtonRelease && event.xbutton.button == Button1) overlay->button_up();
    }
    if ((*connection)->lost()) {
      stop_requested->store(true);
      break;
    }
    if (clicked->exchange(false)) stop_requested->store(true);
    if (clock.monotonic_now() >= next_tick) {
      overlay->timer_tick();
      XFlush(display);
      next_tick = clock.monotonic_now() + options.tick;
    }
    const auto until_tick = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - clock.monotonic_now());
    const auto wait = std::clamp(until_tick, std::chrono::milliseconds(0), options.watch);
    pollfd fd{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
    (void)::poll(&fd, 1, static_cast<int>(wait.count()));
  }
}

}  // namespace

StopOverlayWindow::StopOverlayWindow(StopOverlayWindowOptions options, StopOverlayFlag stop_requested,
                                     StopOverlayFlag stopped) {
  thread_ = std::thread([options = std::move(options), stop_requested = std::move(stop_requested),
                         stopped = std::move(stopped), closing = closing_, finished = finished_] {
    run_stop_overlay(options, stop_requested, stopped, closing);
    finished->store(true);
  });
}

StopOverlayWindow::~StopOverlayWindow() {
  closing_->store(true);
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<StopOverlayWindow> open_x11_stop_overlay(StopOverlayWindowOptions options,
                                                         StopOverlayFlag stop_requested, StopOverlayFlag stopped) {
  return std::make_unique<StopOverlayWindow>(std::move(options), std::move(stop_requested), std::move(stopped));
}

}  // namespace tavrin::cua::presentation::x11
