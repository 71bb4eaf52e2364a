// The X side of the overlays: windows, monitors, the active window, the pointer images and the ripple.
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "platform/owner_only.hpp"
#include "cua/presentation/x11/x11_overlay.hpp"
#include "platform/x11/display/x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/shape.h>
#include "cua/presentation/x11/x11_kit.hpp"
// Xlib's macro would hide our Status.
#undef Status

namespace tavrin::cua::presentation::x11 {

using platform::make_private_dir;
using platform::x11::open_x_display;
using platform::x11::XDisplay;
using platform::x11::XErrorTrap;

using namespace kit;

namespace {

using cua::presentation::PixelRect;

void log_to(const std::function<void(const std::string&)>& log_line, const std::string& line) {
  if (log_line) {
    log_line(line);
  } else {
    print_stderr_line(line);
  }
}

std::string display_label(const std::string& name) { return name.empty() ? std::string("$DISPLAY") : name; }

// A value of the X resource database the desktop set (xrdb), such as "Xft.dpi".
std::optional<double> resource_number(Display* display, const char* name) {
  const char* resources = XResourceManagerString(display);
  if (!resources) return std::nullopt;
  XrmDatabase db = XrmGetStringDatabase(resources);
  if (!db) return std::nullopt;
  char* type = nullptr;
  XrmValue value{};
  std::optional<double> number;
  if (XrmGetResource(db, name, name, &type, &value) && value.addr) {
    char* end = nullptr;
    const double parsed = std::strtod(value.addr, &end);
    if (end != value.addr && parsed > 0 && std::isfinite(parsed)) number = parsed;
  }
  XrmDestroyDatabase(db);
  return number;
}

int resource_dpi(Display* display) {
  auto dpi = resource_number(display, "Xft.dpi");
  return dpi ? std::max(static_cast<int>(std::lround(*dpi)), 1) : 96;
}

// An override-redirect window that takes no input at all: clicks go through to what lies below.
::Window create_click_through_window(Display* display, int screen, const ArgbVisual& v, const PixelRect& rect,
                                     const char* title, const char* window_class) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0;
  attributes.border_pixel = 0;
  attributes.colormap = v.colormap;
  const ::Window window = XCreateWindow(
      display, RootWindow(display, screen), rect.left, rect.top, static_cast<unsigned>(std::max(rect.width(), 1)),
      static_cast<unsigned>(std::max(rect.height(), 1)), 0, v.depth, InputOutput, v.visual,
      CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWColormap, &attributes);
  set_utf8_name(display, window, title);
  XClassHint hint{const_cast<char*>("tavrin"), const_cast<char*>(window_class)};
  XSetClassHint(display, window, &hint);
  Atom type = atom(display, "_NET_WM_WINDOW_TYPE_NOTIFICATION");
  XChangeProperty(display, window, atom(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&type), 1);
  XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  return window;
}

struct CursorNames {
  int id;
  std::vector<const char*> names;
  unsigned int font_shape;
};
// The system's arrow and hand pointers by the names clients load them with.
const std::vector<CursorNames>& replaced_cursors() {
  static const std::vector<CursorNames> kCursors = {
      {32512, {"left_ptr", "default", "arrow"}, XC_left_ptr},
      {32649, {"hand2", "hand1", "pointer"}, XC_hand2},
  };
  return kCursors;
}

::Cursor argb_cursor(Display* display, int screen, const std::vector<std::uint32_t>& pixels, int size, int hotspot) {
  XRenderPictFormat* format = XRenderFindStandardFormat(display, PictStandardARGB32);
  if (!format) return 0;
  const Pixmap pixmap = upload_pixmap(display, RootWindow(display, screen), nullptr, 32, size, size, pixels);
  const Picture picture = XRenderCreatePicture(display, pixmap, format, 0, nullptr);
  const ::Cursor cursor = XRenderCreateCursor(display, picture, static_cast<unsigned>(hotspot),
                                              static_cast<unsigned>(hotspot));
  XRenderFreePicture(display, picture);
  XFreePixmap(display, pixmap);
  return cursor;
}

void write_marker(const CursorMarker& marker) {
  if (!marker) return;
  auto path = marker();
  if (!path) return;
  if (!make_private_dir(path->parent_path())) return;
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

void remove_marker(const CursorMarker& marker) {
  if (!marker) return;
  if (auto path = marker()) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

// Loads the desktop's own pointers again under every name the agent cursor took over.
tavrin::Status reload_system_cursors(Display* display, int screen) {
  XErrorTrap trap(display);
  int event = 0, error = 0;
  const bool fixes = XFixesQueryExtension(display, &event, &error);
  for (const CursorNames& cursor : replaced_cursors()) {
    if (!fixes) break;
    for (const char* name : cursor.names) {
      const ::Cursor system = XCreateFontCursor(display, cursor.font_shape);
      XFixesSetCursorName(display, system, name);
      XFixesChangeCursorByName(display, system, name);
      XFreeCursor(display, system);
    }
  }
  const ::Cursor arrow = XCreateFontCursor(display, XC_left_ptr);
  XDefineCursor(display, RootWindow(display, screen), arrow);
  XFreeCursor(display, arrow);
  if (trap.failed()) return fail(trap.error_text());
  return {};
}

class X11Surface : public OverlaySurface {
 public:
  X11Surface(std::string display, CursorMarker marker, std::function<void(const std::string&)> log_line)
      : name_(std::move(display)), marker_(std::move(marker)), log_line_(std::move(log_line)) {}

  ~X11Surface() override {
    if (!display_) return;
    for (Slot* slot : {&frame_, &banner_}) {
      if (slot->window) XDestroyWindow(display_, slot->window);
    }
    XSync(display_, False);
  }

  std::vector<MonitorArea> monitors() override {
    if (!open()) return {MonitorArea{}};
    std::vector<MonitorArea> found;
    int event = 0, error = 0;
    if (XRRQueryExtension(display_, &event, &error)) {
      int count = 0;
      XRRMonitorInfo* info = XRRGetMonitors(display_, root(), True, &count);
      for (int i = 0; info && i < count; ++i) {
        const PixelRect rect{info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height};
        auto place = info[i].primary ? found.begin() : found.end();
        found.insert(place, MonitorArea{rect, rect});
      }
      if (info) XRRFreeMonitors(info);
    }
    if (found.empty()) {
      const PixelRect screen{0, 0, DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)};
      found.push_back({screen, screen});
    }
    if (auto work = desktop_work_area()) {
      for (MonitorArea& m : found) {
        const PixelRect cut{std::max(m.rect.left, work->left), std::max(m.rect.top, work->top),
                            std::min(m.rect.right, work->right), std::min(m.rect.bottom, work->bottom)};
        if (cut.width() > 0 && cut.height() > 0) m.work = cut;
      }
    }
    return found;
  }

  std::optional<PixelRect> foreground_window() override {
    if (!open()) return std::nullopt;
    auto active = window_property(root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active || active->empty() || (*active)[0] == 0) return std::nullopt;
    const ::Window window = static_cast<::Window>((*active)[0]);
    XErrorTrap trap(display_);
    XWindowAttributes attributes{};
    const bool read = XGetWindowAttributes(display_, window, &attributes) != 0;
    int x = 0, y = 0;
    ::Window child = 0;
    const bool placed = read && XTranslateCoordinates(display_, window, root(), 0, 0, &x, &y, &child);
    if (trap.failed() || !placed || attributes.map_state != IsViewable) return std::nullopt;
    return PixelRect{x, y, x + attributes.width, y + attributes.height};
  }

  int dpi() override { return open() ? resource_dpi(display_) : 96; }

  // A display that went away is named as lost, not as a screen too small for the banner.
  std::optional<std::string> unavailable() override {
    if (open()) return std::nullopt;
    if (lost_) return std::string(platform::x11::kDisplayLostText);
    return "cannot open X display " + display_label(name_);
  }

  tavrin::Status create_window(OverlayWindow which, PixelRect rect) override {
    if (!open()) return fail("cannot open X display " + display_label(name_));
    int event = 0, error = 0;
    if (!XShapeQueryExtension(display_, &event, &error)) {
      return fail("the X server cannot make click-through windows (no SHAPE extension)");
    }
    Slot& s = slot(which);
    destroy_window(which);
    XErrorTrap trap(display_);
    const bool frame = which == OverlayWindow::Frame;
    s.window = create_click_through_window(display_, screen_, visual_, rect,
                                           frame ? "Tavrin Screen Highlight" : "Tavrin Computer Use",
                                           frame ? "TavrinCuaFrame" : "TavrinCuaBanner");
    if (trap.failed()) {
      destroy_window(which);
      return fail(trap.error_text());
    }
    return {};
  }

  void destroy_window(OverlayWindow which) override {
    Slot& s = slot(which);
    if (!display_ || !s.window) return;
    XErrorTrap trap(display_);
    XDestroyWindow(display_, s.window);
    (void)trap.failed();  // a window the server already took down is gone all the same
    s = Slot{};
  }

  void set_visible(OverlayWindow which, bool visible) override {
    Slot& s = slot(which);
    if (!display_ || !s.window || s.mapped == visible) return;
    if (visible) {
      XMapRaised(display_, s.window);
    } else {
      XUnmapWindow(display_, s.window);
    }
    s.mapped = visible;
    XFlush(display_);
  }

  std::optional<PixelRect> window_rect(OverlayWindow which) override {
    Slot& s = slot(which);
    if (!display_ || !s.window) return std::nullopt;
    XErrorTrap trap(display_);
    ::Window root_return = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    const bool read = XGetGeometry(display_, s.window, &root_return, &x, &y, &w, &h, &border, &depth) != 0;
    if (trap.failed() || !read) return std::nullopt;
    return PixelRect{x, y, x + static_cast<int>(w), y + static_cast<int>(h)};
  }

  tavrin::Status set_title(OverlayWindow which, const std::string& title) override {
    Slot& s = slot(which);
    if (!display_ || !s.window) return fail("the window is gone");
    XErrorTrap trap(display_);
    set_utf8_name(display_, s.window, title);
    if (trap.failed()) return fail(trap.error_text());
    return {};
  }

  tavrin::Status display(OverlayWindow which, PixelRect rect, const std::vector<std::uint32_t>& argb) override {
    Slot& s = slot(which);
    if (!display_ || !s.window) return fail("the window is gone");
    const int w = rect.width();
    const int h = rect.height();
    if (w <= 0 || h <= 0 || argb.size() < static_cast<std::size_t>(w) * h) return fail("nothing to display");
    XErrorTrap trap(display_);
    XMoveResizeWindow(display_, s.window, rect.left, rect.top, static_cast<unsigned>(w), static_cast<unsigned>(h));
    const bool blended = composited(display_, screen_) && visual_.depth == 32;
    if (blended) {
      put_background(display_, s.window, visual_, w, h, argb);
      XShapeCombineMask(display_, s.window, ShapeBounding, 0, 0, 0, ShapeSet);
    } else if (which == OverlayWindow::Frame) {
      // Unblended, the glow would paint the whole monitor: only the band stays, in the accent colour.
      std::vector<std::uint32_t> band(argb.size(), 0);
      for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
          if (std::min({i, j, h - 1 - i, w - 1 - j}) < kFrameBand) band[static_cast<std::size_t>(i) * w + j] = 0xFFDDF79F;
        }
      }
      put_background(display_, s.window, visual_, w, h, band);
      const int b = std::min({kFrameBand, w, h});
      XRectangle edges[] = {{0, 0, static_cast<unsigned short>(w), static_cast<unsigned short>(b)},
                            {0, static_cast<short>(h - b), static_cast<unsigned short>(w), static_cast<unsigned short>(b)},
                            {0, 0, static_cast<unsigned short>(b), static_cast<unsigned short>(h)},
                            {static_cast<short>(w - b), 0, static_cast<unsigned short>(b), static_cast<unsigned short>(h)}};
      XShapeCombineRectangles(display_, s.window, ShapeBounding, 0, 0, edges, 4, ShapeSet, Unsorted);
    } else {
      put_background(display_, s.window, visual_, w, h, argb);
      auto runs = opaque_runs(argb, w, h);
      XShapeCombineRectangles(display_, s.window, ShapeBounding, 0, 0, runs.data(), static_cast<int>(runs.size()),
                              ShapeSet, YXBanded);
    }
    // A new shape resets nothing of the input shape, which stays empty.
    if (trap.failed()) return fail(trap.error_text());
    return {};
  }

  void raise_visible() override {
    if (!display_) return;
    for (Slot* s : {&frame_, &banner_}) {
      if (s->window && s->mapped) XRaiseWindow(display_, s->window);
    }
    XFlush(display_);
  }

  void swap_in_agent_cursor() override {
    write_marker(marker_);
    if (!open()) return;
    const int system_size = static_cast<int>(resource_number(display_, "Xcursor.size").value_or(0));
    const int size = agent_cursor_size(system_size, resource_dpi(display_));
    const int hotspot = agent_cursor_hotspot(size);
    int event = 0, error = 0;
    const bool fixes = XFixesQueryExtension(display_, &event, &error);
    for (const CursorNames& replaced : replaced_cursors()) {
      auto pixels = agent_cursor_pixels(size);
      if (!pixels) {
        log_to(log_line_, "[cua] cursor svg parse failed: " + pixels.error().what());
        continue;
      }
      XErrorTrap trap(display_);
      for (const char* name : replaced.names) {
        const ::Cursor agent = argb_cursor(display_, screen_, *pixels, size, hotspot);
        if (!agent || !fixes) break;
        XFixesSetCursorName(display_, agent, name);
        XFixesChangeCursorByName(display_, agent, name);
        XFreeCursor(display_, agent);
      }
      if (replaced.id == 32512) {
        // Windows without a pointer of their own show the root window's.
        if (const ::Cursor agent = argb_cursor(display_, screen_, *pixels, size, hotspot)) {
          XDefineCursor(display_, root(), agent);
          XFreeCursor(display_, agent);
        }
      }
      if (trap.failed()) {
        log_to(log_line_, "[cua] agent cursor swap failed for SYSTEM_CURSOR_ID(" + std::to_string(replaced.id) +
                              "): " + trap.error_text());
      }
    }
  }

  bool restore_system_cursors() override {
    if (!open()) {
      log_to(log_line_, "[cua] system cursor restore failed: cannot open X display " + display_label(name_));
      return false;
    }
    if (tavrin::Status reloaded = reload_system_cursors(display_, screen_); !reloaded) {
      log_to(log_line_, "[cua] system cursor restore failed: " + reloaded.error().what());
      return false;
    }
    remove_marker(marker_);
    return true;
  }

 private:
  struct Slot {
    ::Window window = 0;
    bool mapped = false;
  };

  bool open() {
    // A lost display is let go with the windows on it; the next use tries the display again.
    if (connection_ && connection_->lost()) {
      connection_.reset();
      display_ = nullptr;
      frame_ = {};
      banner_ = {};
      lost_ = true;
    }
    if (display_) return true;
    auto opened = open_x_display(name_, "overlay");
    if (!opened) return false;
    lost_ = false;
    connection_ = std::move(*opened);
    display_ = connection_->get();
    screen_ = DefaultScreen(display_);
    visual_ = argb_visual(display_, screen_);
    return true;
  }

  ::Window root() const { return RootWindow(display_, screen_); }
  Slot& slot(OverlayWindow which) { return which == OverlayWindow::Frame ? frame_ : banner_; }

  std::optional<std::vector<long>> window_property(::Window window, const char* name, Atom type) {
    XErrorTrap trap(display_);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int read = XGetWindowProperty(display_, window, atom(display_, name), 0, 1024, False, type, &actual, &format,
                                        &count, &after, &data);
    std::optional<std::vector<long>> values;
    if (read == Success && !trap.failed() && data && format == 32) {
      const long* longs = reinterpret_cast<const long*>(data);
      values.emplace(longs, longs + count);
    }
    if (data) XFree(data);
    return values;
  }

  // The current desktop's work area from the window manager; none without one.
  std::optional<PixelRect> desktop_work_area() {
    auto areas = window_property(root(), "_NET_WORKAREA", XA_CARDINAL);
    if (!areas || areas->size() < 4) return std::nullopt;
    std::size_t desk = 0;
    if (auto current = window_property(root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL); current && !current->empty()) {
      desk = static_cast<std::size_t>((*current)[0]);
    }
    if ((desk + 1) * 4 > areas->size()) desk = 0;
    const long* a = areas->data() + desk * 4;
    return PixelRect{static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[0] + a[2]),
                     static_cast<int>(a[1] + a[3])};
  }

  // Constant after construction.
  const std::string name_;
  bool lost_ = false;  // the last connection was lost and none has opened since
  const CursorMarker marker_;
  const std::function<void(const std::string&)> log_line_;
  // The window thread's own.
  std::unique_ptr<XDisplay> connection_;
  Display* display_ = nullptr;
  int screen_ = 0;
  ArgbVisual visual_;
  Slot frame_;
  Slot banner_;
};

}  // namespace

std::shared_ptr<OverlaySurface> x11_overlay_surface(std::string display, CursorMarker cursor_marker,
                                                    std::function<void(const std::string&)> log_line) {
  return std::make_shared<X11Surface>(std::move(display), std::move(cursor_marker), std::move(log_line));
}

std::shared_ptr<OverlayController> make_x11_overlay_windows(std::string display, OverlayOptions options,
                                                            CursorMarker cursor_marker) {
  auto surface = x11_overlay_surface(std::move(display), std::move(cursor_marker), options.log_line);
  return std::make_shared<OverlayController>(std::move(surface), std::move(options));
}

bool repair_agent_cursor(const std::string& display, const CursorMarker& cursor_marker) {
  if (!cursor_marker) return true;
  auto path = cursor_marker();
  std::error_code ec;
  if (!path || !std::filesystem::exists(*path, ec)) return true;
  X11Surface surface(display, cursor_marker, {});
  return surface.restore_system_cursors();
}

// The rings of the clicks, each on a window of its own, all drawn by one thread on one connection.
struct ClickRipples::Rings {
  Rings(std::string display, std::chrono::milliseconds frame, std::shared_ptr<const tavrin::Clock> clock)
      : name(std::move(display)), frame_time(frame), clock(std::move(clock)) {}

  struct Ring {
    ::Window window = 0;
    int diameter = 0;
    bool blended = false;
    int frame = 0;
  };

  // Opened on the thread at the first ring and kept; a display that cannot be opened is tried again at
  // the next ring.
  bool open() {
    if (connection && connection->lost()) {
      connection.reset();
      showing.clear();
    }
    if (connection) return true;
    auto opened = open_x_display(name, "click rings");
    if (!opened) return false;
    connection = std::move(*opened);
    screen = DefaultScreen(connection->get());
    visual = argb_visual(connection->get(), screen);
    return true;
  }

  void draw(const Ring& ring) {
    Display* display = connection->get();
    const std::vector<std::uint32_t> picture = ripple_frame(ring.diameter, ring.frame);
    put_background(display, ring.window, visual, ring.diameter, ring.diameter, picture);
    if (!ring.blended) {
      auto runs = opaque_runs(picture, ring.diameter, ring.diameter);
      XShapeCombineRectangles(display, ring.window, ShapeBounding, 0, 0, runs.data(), static_cast<int>(runs.size()),
                              ShapeSet, YXBanded);
    }
  }

  void start(int x, int y) {
    Display* display = connection->get();
    Ring ring;
    ring.diameter = ripple_diameter(resource_dpi(display));
    const int d = ring.diameter;
    const PixelRect rect{x - d / 2, y - d / 2, x - d / 2 + d, y - d / 2 + d};
    ring.window = create_click_through_window(display, screen, visual, rect, "Tavrin Click", "TavrinCuaRipple");
    ring.blended = composited(display, screen) && visual.depth == 32;
    draw(ring);
    // Shown only once its first picture is in place, so no empty square flashes up.
    XMapRaised(display, ring.window);
    showing.push_back(ring);
  }

  // Every ring one frame on; the last frame takes its window down.
  void advance() {
    Display* display = connection->get();
    std::erase_if(showing, [&](Ring& ring) {
      if (++ring.frame < kRippleFrames) {
        draw(ring);
        return false;
      }
      XDestroyWindow(display, ring.window);
      return true;
    });
  }

  void run() {
    MonotonicTime next_frame;
    for (;;) {
      std::deque<std::pair<int, int>> starting;
      {
        std::unique_lock lock(mutex);
        const auto called = [this] { return stopping || !waiting.empty(); };
        if (showing.empty()) {
          wake.wait(lock, called);
        } else {
          wake.wait_for(lock, next_frame - clock->monotonic_now(), called);
        }
        if (stopping) break;
        starting.swap(waiting);
      }
      if (!open()) continue;
      XErrorTrap trap(connection->get());
      if (!showing.empty() && clock->monotonic_now() >= next_frame) {
        advance();
        next_frame = clock->monotonic_now() + frame_time;
      }
      if (showing.empty()) next_frame = clock->monotonic_now() + frame_time;
      for (auto [x, y] : starting) start(x, y);
      (void)trap.failed();  // a ring is decoration: whatever failed takes nothing else down
    }
    if (!connection) return;
    for (const Ring& ring : showing) XDestroyWindow(connection->get(), ring.window);
    XSync(connection->get(), False);
    connection.reset();
  }

  // Constant after construction.
  const std::string name;
  const std::chrono::milliseconds frame_time;
  const std::shared_ptr<const tavrin::Clock> clock;

  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex.
  std::deque<std::pair<int, int>> waiting;
  bool stopping = false;
  std::thread thread;  // started at the first ring

  // The thread's own.
  std::unique_ptr<XDisplay> connection;
  int screen = 0;
  ArgbVisual visual;
  std::vector<Ring> showing;
};

ClickRipples::ClickRipples(std::string display, std::chrono::milliseconds frame_time,
                           std::shared_ptr<const tavrin::Clock> clock)
    : rings_(std::make_unique<Rings>(std::move(display), frame_time, std::move(clock))) {}

ClickRipples::~ClickRipples() {
  {
    std::lock_guard lock(rings_->mutex);
    rings_->stopping = true;
  }
  rings_->wake.notify_one();
  if (rings_->thread.joinable()) rings_->thread.join();
}

void ClickRipples::show(int x, int y) {
  Rings& rings = *rings_;
  std::lock_guard lock(rings.mutex);
  if (rings.stopping) return;
  if (!rings.thread.joinable()) {
    // Nothing depends on the ripple: a thread that cannot start simply shows none.
    try {
      rings.thread = std::thread([&rings] { rings.run(); });
    } catch (const std::system_error&) {
      return;
    }
  }
  rings.waiting.emplace_back(x, y);
  rings.wake.notify_one();
}

}  // namespace tavrin::cua::presentation::x11
