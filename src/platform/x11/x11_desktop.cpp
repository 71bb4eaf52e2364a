#include "platform/x11/x11_desktop.hpp"

#include <gio/gio.h>
#include <gio/gdesktopappinfo.h>
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#undef Status

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/text.hpp"
#include "platform/desktop_session.hpp"
#include "platform/x11/launcher.hpp"
#include "platform/x11/display/x_display.hpp"
#include "platform/x11/spare_keys.hpp"

namespace tavrin::platform::x11 {
namespace {

struct Frame {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

class X11Desktop final : public ComputerDesktop {
 public:
  X11Desktop(std::unique_ptr<XDisplay> connection, X11DesktopOptions options, std::shared_ptr<X11Clipboard> clipboard)
      : connection_(std::move(connection)), display_(connection_->get()), options_(std::move(options)),
        clipboard_(std::move(clipboard)),
        accessibility_(options_.accessibility_buses.value_or(atspi::AtspiBuses{}), options_.timings.accessibility,
                       options_.clock),
        spare_keys_(display_, DefaultRootWindow(display_), options_.display, options_.timings.keymap_release_wait,
                    options_.clock) {
    root_ = DefaultRootWindow(display_);
    for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW", "_NET_WM_PID",
                             "_NET_WM_NAME", "UTF8_STRING", "_NET_FRAME_EXTENTS", "_GTK_FRAME_EXTENTS",
                             "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_GTK_APPLICATION_ID", "WM_STATE"}) {
      atoms_[name] = XInternAtom(display_, name, False);
    }
    int event = 0, error = 0, major = 0, minor = 0;
    composite_ = XCompositeQueryExtension(display_, &event, &error) && XCompositeQueryVersion(display_, &major, &minor) &&
                 (major > 0 || minor >= 2);
    // Automatic redirection keeps every top-level's pixels in a pixmap of its own, covered or not, so a
    // capture never shows what lies on top of the window (our overlays included).
    if (composite_) XCompositeRedirectSubwindows(display_, root_, CompositeRedirectAutomatic);
    int randr_event = 0, randr_error = 0;
    randr_ = XRRQueryExtension(display_, &randr_event, &randr_error) != 0;
    int xtest_event = 0, xtest_error = 0;
    xtest_ = XTestQueryExtension(display_, &xtest_event, &xtest_error, &major, &minor);
    XSync(display_, False);
  }

  static std::unexpected<Error> display_lost() { return std::unexpected(Error(std::string(kDisplayLostText))); }

  ~X11Desktop() override {
    std::lock_guard lock(mutex_);
    spare_keys_.restore();
  }

  // ---- Windows ----

  Result<std::vector<DesktopWindow>> list_windows() override {
    std::lock_guard lock(mutex_);
    std::vector<unsigned long> clients = cardinals(root_, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    if (clients.empty()) clients = cardinals(root_, atom("_NET_CLIENT_LIST"), XA_WINDOW);
    const std::optional<std::uint32_t> active = active_window();
    std::vector<DesktopWindow> out;
    // The stacking list runs bottom to top; callers want the front first.
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      if (auto window = describe(Window(*it), active)) out.push_back(std::move(*window));
    }
    // A lost display answers every question with nothing, which must not read as an empty desktop.
    if (connection_->lost()) return display_lost();
    return out;
  }

  std::optional<std::uint32_t> foreground_window() override {
    std::lock_guard lock(mutex_);
    const std::optional<std::uint32_t> active = active_window();
    // Keys go where the X input focus is, and a window manager moves the focus before it names the window
    // it made active: while the focus is in another top-level window than the one named, no window is in
    // front for the keyboard, or typing would carry on into the window the user just brought up.
    if (active && !focus_within(Window(*active))) return std::nullopt;
    return active;
  }

  std::optional<std::uint32_t> window_pid(std::uint32_t window) override {
    std::lock_guard lock(mutex_);
    return pid_of(window);
  }

  std::optional<std::uint32_t> transient_for(std::uint32_t window) override {
    std::lock_guard lock(mutex_);
    XErrorTrap trap(display_);
    Window owner = 0;
    const bool ok = XGetTransientForHint(display_, window, &owner) != 0;
    if (trap.failed() || !ok || owner == 0) return std::nullopt;
    return std::uint32_t(owner);
  }

  bool is_window(std::uint32_t window) override {
    std::lock_guard lock(mutex_);
    XWindowAttributes attributes;
    XErrorTrap trap(display_);
    const bool ok = XGetWindowAttributes(display_, window, &attributes) != 0;
    return !trap.failed() && ok;
  }

  bool activate_window(std::uint32_t window) override {
    {
      std::lock_guard lock(mutex_);
      XErrorTrap trap(display_);
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;  // a pager's request: window managers honour it at once
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
      // A minimised window comes back with its activation; mapping it as well covers managers that don't.
      XMapRaised(display_, window);
      if (trap.failed()) return false;
    }
    const auto deadline = options_.clock->monotonic_now() + options_.timings.activation_wait;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (active_window() == window && !hidden(window)) return true;
      }
      if (options_.clock->monotonic_now() >= deadline) return false;
      std::this_thread::sleep_for(options_.timings.activation_poll);
    }
  }

  std::vector<DesktopProcess> processes() override {
    std::vector<DesktopProcess> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') continue;
      if (auto name = executable_of(std::uint32_t(pid))) out.push_back({std::uint32_t(pid), std::move(*name)});
    }
    ::closedir(proc);
    std::sort(out.begin(), out.end(), [](const DesktopProcess& a, const DesktopProcess& b) { return a.pid < b.pid; });
    return out;
  }

  std::uint32_t own_pid() override { return std::uint32_t(::getpid()); }

  Result<DesktopPicture> capture_window(std::uint32_t window) override {
    std::lock_guard lock(mutex_);
    Result<DesktopPicture> picture = capture_locked(window);
    if (connection_->lost()) return display_lost();
    return picture;
  }

  Result<DesktopPicture> capture_locked(std::uint32_t window) {
    const std::optional<Frame> frame = frame_of(window);
    if (!frame) return std::unexpected(Error("the window is gone"));
    const Window top = toplevel_of(window);
    XWindowAttributes attributes;
    {
      XErrorTrap trap(display_);
      const bool ok = XGetWindowAttributes(display_, top, &attributes) != 0;
      if (trap.failed() || !ok) return std::unexpected(Error("the window is gone"));
    }
    if (attributes.map_state != IsViewable) return std::unexpected(Error("the window is not shown (minimised?)"));
    int top_x = 0, top_y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, top, root_, 0, 0, &top_x, &top_y, &child);
    // The frame inside the top-level, clipped to it.
    const int left = std::clamp(frame->x - top_x, 0, attributes.width);
    const int top_edge = std::clamp(frame->y - top_y, 0, attributes.height);
    const int width = std::min<int>(int(frame->width), attributes.width - left);
    const int height = std::min<int>(int(frame->height), attributes.height - top_edge);
    if (width <= 0 || height <= 0) return std::unexpected(Error("the window has no visible area"));
    XImage* image = nullptr;
    if (composite_) {
      XErrorTrap trap(display_);
      const Pixmap pixmap = XCompositeNameWindowPixmap(display_, top);
      if (!trap.failed()) {
        image = XGetImage(display_, pixmap, left, top_edge, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        (void)trap.failed();
      }
      XFreePixmap(display_, pixmap);
      (void)trap.failed();
    }
    // Read from the window itself, the parts other windows cover come back black: the server hands out
    // only what of a window is visible.
    if (image == nullptr) {
      XErrorTrap trap(display_);
      image = XGetImage(display_, top, left, top_edge, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
      if (trap.failed() && image != nullptr) {
        XDestroyImage(image);
        image = nullptr;
      }
    }
    if (image == nullptr) return std::unexpected(Error("the X server did not hand out the window's pixels"));
    DesktopPicture picture = to_rgba(image, attributes.visual);
    XDestroyImage(image);
    paste_client_pixels(window, top, picture, frame->x, frame->y);
    return picture;
  }

  // A client of another depth than its frame (an ARGB window in a plain frame) keeps its pixels in a
  // pixmap of its own, which the frame's pixmap does not contain: they are copied in from there.
  void paste_client_pixels(Window client, Window top, DesktopPicture& picture, int frame_x, int frame_y) {
    if (!composite_ || client == top) return;
    XWindowAttributes client_attributes;
    XWindowAttributes top_attributes;
    {
      XErrorTrap trap(display_);
      const bool ok = XGetWindowAttributes(display_, client, &client_attributes) != 0 &&
                      XGetWindowAttributes(display_, top, &top_attributes) != 0;
      if (trap.failed() || !ok || client_attributes.depth == top_attributes.depth) return;
    }
    int client_x = 0, client_y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, client, root_, 0, 0, &client_x, &client_y, &child);
    // The part of the client inside the captured frame.
    const int left = std::max(client_x, frame_x);
    const int top_edge = std::max(client_y, frame_y);
    const int right = std::min(client_x + client_attributes.width, frame_x + int(picture.width));
    const int bottom = std::min(client_y + client_attributes.height, frame_y + int(picture.height));
    if (right <= left || bottom <= top_edge) return;
    XErrorTrap trap(display_);
    const Pixmap pixmap = XCompositeNameWindowPixmap(display_, client);
    XImage* image = nullptr;
    if (!trap.failed()) {
      image = XGetImage(display_, pixmap, left - client_x, top_edge - client_y, unsigned(right - left),
                        unsigned(bottom - top_edge), AllPlanes, ZPixmap);
      (void)trap.failed();
      XFreePixmap(display_, pixmap);
      (void)trap.failed();
    }
    if (image == nullptr) return;
    const DesktopPicture part = to_rgba(image, client_attributes.visual);
    XDestroyImage(image);
    for (std::uint32_t y = 0; y < part.height; ++y) {
      std::copy_n(part.rgba.data() + std::size_t(y) * part.width * 4, std::size_t(part.width) * 4,
                  picture.rgba.data() + (std::size_t(top_edge - frame_y + int(y)) * picture.width + (left - frame_x)) * 4);
    }
  }

  // ---- Input ----

  // The monitors, each clipped to the screen (one left over from a larger screen size may lie outside it);
  // the whole screen when the server names none.
  std::vector<DesktopRect> screen_areas() override {
    std::lock_guard lock(mutex_);
    XErrorTrap trap(display_);
    XWindowAttributes screen{};
    if (XGetWindowAttributes(display_, root_, &screen) == 0 || trap.failed()) return {};
    std::vector<DesktopRect> out;
    if (randr_) {
      int count = 0;
      if (XRRMonitorInfo* monitors = XRRGetMonitors(display_, root_, True, &count)) {
        for (int i = 0; i < count; ++i) {
          const int left = std::max(monitors[i].x, 0);
          const int top = std::max(monitors[i].y, 0);
          const int right = std::min(monitors[i].x + monitors[i].width, screen.width);
          const int bottom = std::min(monitors[i].y + monitors[i].height, screen.height);
          if (right > left && bottom > top) out.push_back({left, top, right - left, bottom - top});
        }
        XRRFreeMonitors(monitors);
      }
    }
    if (trap.failed()) out.clear();
    if (out.empty()) out.push_back({0, 0, screen.width, screen.height});
    return out;
  }

  bool screen_covered() override {
    std::lock_guard lock(mutex_);
    return platform::screen_covered(display_);
  }

  Result<DesktopPoint> cursor_position() override {
    std::lock_guard lock(mutex_);
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, root_, &root, &child, &x, &y, &wx, &wy, &mask)) {
      if (connection_->lost()) return display_lost();
      return std::unexpected(Error("the pointer is on another screen"));
    }
    return DesktopPoint{x, y};
  }

  Status set_cursor_position(DesktopPoint point) override {
    std::lock_guard lock(mutex_);
    if (!xtest_) return std::unexpected(Error("the X server has no XTest extension"));
    if (!XTestFakeMotionEvent(display_, -1, point.x, point.y, CurrentTime)) {
      if (connection_->lost()) return display_lost();
      return std::unexpected(Error("the X server refused the pointer motion"));
    }
    XSync(display_, False);
    if (connection_->lost()) return display_lost();
    return {};
  }

  std::size_t send_input(std::span<const InputEvent> events) override {
    std::lock_guard lock(mutex_);
    if (!xtest_) return 0;
    const std::map<KeySym, KeyChoice> keys = spare_keys_.prepare_characters(events);
    spare_keys_.note_reader(keys);
    std::set<std::pair<int, unsigned>> held;  // (0 key / 1 button, code)
    std::size_t delivered = 0;
    const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
    const auto key = [&](KeyCode code, bool down) {
      if (code == 0 || !XTestFakeKeyEvent(display_, code, down, CurrentTime)) return false;
      if (down) held.insert({0, code});
      else held.erase({0, code});
      return true;
    };
    for (const InputEvent& event : events) {
      bool ok = false;
      switch (event.kind) {
        case InputEvent::Kind::button:
          ok = XTestFakeButtonEvent(display_, unsigned(event.button), event.down, CurrentTime);
          if (ok && event.down) held.insert({1, unsigned(event.button)});
          if (ok && !event.down) held.erase({1, unsigned(event.button)});
          break;
        case InputEvent::Kind::wheel: {
          const unsigned button = event.horizontal ? (event.amount > 0 ? 7u : 6u) : (event.amount > 0 ? 4u : 5u);
          const long long units = std::llabs(static_cast<long long>(event.amount));
          const long long notches = std::clamp<long long>(units / 120, 1, 100);
          ok = true;
          for (long long i = 0; i < notches && ok; ++i) {
            ok = XTestFakeButtonEvent(display_, button, True, CurrentTime) &&
                 XTestFakeButtonEvent(display_, button, False, CurrentTime);
          }
          break;
        }
        case InputEvent::Kind::key:
          ok = key(XKeysymToKeycode(display_, KeySym(event.keysym)), event.down);
          break;
        case InputEvent::Kind::character: {
          const auto found = keys.find(keysym_for_character(event.character));
          if (found == keys.end()) break;
          const std::optional<KeyChoice> choice = found->second;
          if (event.down) {
            ok = (!choice->shift || key(shift, true)) && key(choice->code, true);
          } else {
            ok = key(choice->code, false) && (!choice->shift || key(shift, false));
          }
          break;
        }
      }
      if (!ok) break;
      ++delivered;
    }
    // A burst that stopped short leaves nothing pressed. A whole one leaves pressed what it pressed on
    // purpose: a drag's button stays down through the glide until the burst that releases it.
    if (delivered < events.size()) {
      for (const auto& [kind, code] : held) {
        if (kind == 0) XTestFakeKeyEvent(display_, code, False, CurrentTime);
        else XTestFakeButtonEvent(display_, code, False, CurrentTime);
      }
    }
    XSync(display_, False);
    return delivered;
  }

  // ---- Clipboard ----

  Task<Result<std::string>> read_clipboard() override {
    if (!clipboard_) co_return std::unexpected(Error("could not read clipboard: no clipboard connection"));
    auto reading = clipboard_->read();
    co_return co_await std::move(reading);
  }

  Task<Status> write_clipboard(std::string text) override {
    if (!clipboard_) co_return std::unexpected(Error("no clipboard connection"));
    auto writing = clipboard_->write(std::move(text));
    co_return co_await std::move(writing);
  }

  std::uint32_t clipboard_sequence() override { return clipboard_ ? clipboard_->sequence() : 0; }

  Result<LaunchPlan> plan_launch(std::string_view target) override {
    return x11::plan_launch(target, launch_places());
  }
  Status start_launch(const LaunchPlan& plan) override { return x11::start_launch(plan); }
  LaunchEnvironment launch_places() const { return options_.launch ? *options_.launch : launch_environment(); }

  // ---- Accessibility ----

  std::optional<AccessibleRef> window_element(std::uint32_t window) override {
    atspi::WindowQuery query;
    {
      std::lock_guard lock(mutex_);
      const std::optional<std::uint32_t> pid = pid_of(window);
      const std::optional<Frame> frame = frame_of(window);
      if (!pid || !frame) return std::nullopt;
      query.pid = *pid;
      query.title = title_of(window);
      query.frame = DesktopRect{frame->x, frame->y, std::int32_t(frame->width), std::int32_t(frame->height)};
      query.window = window;
    }
    return accessibility_.window_element(query);
  }

  std::optional<AccessibleInfo> describe(const AccessibleRef& element, std::size_t value_limit) override {
    return accessibility_.describe(element, value_limit);
  }
  std::vector<AccessibleRef> children(const AccessibleRef& element, std::size_t limit) override {
    return accessibility_.children(element, limit);
  }
  std::vector<std::optional<AccessibleNode>> describe_nodes(const std::vector<AccessibleRef>& elements,
                                                            std::size_t value_limit) override {
    return accessibility_.describe_nodes(elements, value_limit);
  }
  std::optional<DesktopRect> extents(const AccessibleRef& element) override { return accessibility_.extents(element); }
  std::optional<AccessibleRef> focused_within(const AccessibleRef& root) override {
    return accessibility_.focused_within(root);
  }
  std::optional<AccessibleRef> accessible_at_point(const AccessibleRef& element, DesktopPoint point) override {
    return accessibility_.accessible_at_point(element, point);
  }
  std::optional<AccessibleRef> parent(const AccessibleRef& element) override { return accessibility_.parent(element); }
  std::optional<AccessibleRef> labelled_by(const AccessibleRef& element) override {
    return accessibility_.labelled_by(element);
  }
  Result<AccessibleInfo> describe_checked(const AccessibleRef& element, std::size_t value_limit) override {
    return accessibility_.describe_checked(element, value_limit);
  }
  Result<std::vector<AccessibleRef>> children_checked(const AccessibleRef& element) override {
    return accessibility_.children_checked(element);
  }
  Result<std::optional<AccessibleRef>> labelled_by_checked(const AccessibleRef& element) override {
    return accessibility_.labelled_by_checked(element);
  }
  std::optional<AccessibleCell> table_cell(const AccessibleRef& element) override {
    return accessibility_.table_cell(element);
  }
  std::optional<std::int32_t> caret_offset(const AccessibleRef& element) override {
    return accessibility_.caret_offset(element);
  }
  Status grab_focus(const AccessibleRef& element) override { return accessibility_.grab_focus(element); }
  Status invoke(const AccessibleRef& element) override { return accessibility_.invoke(element); }
  bool action_runs_in_bus_call(const AccessibleRef& element) override {
    return accessibility_.action_runs_in_bus_call(element);
  }
  std::vector<std::string> action_names(const AccessibleRef& element) override {
    return accessibility_.action_names(element);
  }
  Status do_action(const AccessibleRef& element, std::int32_t index) override {
    return accessibility_.do_action(element, index);
  }
  Status select_in_parent(const AccessibleRef& element) override { return accessibility_.select_in_parent(element); }
  Status set_text(const AccessibleRef& element, std::string_view text) override {
    return accessibility_.set_text(element, text);
  }

 private:
  Atom atom(const char* name) const { return atoms_.at(name); }

  struct PropertyItems {
    std::unique_ptr<unsigned char, int (*)(void*)> data{nullptr, XFree};
    unsigned long count = 0;
  };
  // Up to `length` items of a property that is there with items of `format` bits; none otherwise (the
  // window gone, the property missing or of another format).
  std::optional<PropertyItems> property_items(Window window, Atom property, Atom type, long length, int format) {
    Atom actual = None;
    int actual_format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XErrorTrap trap(display_);
    const int status = XGetWindowProperty(display_, window, property, 0, length, False, type, &actual, &actual_format,
                                          &count, &after, &data);
    PropertyItems items{.data = {data, XFree}, .count = count};
    if (trap.failed() || status != Success || data == nullptr || actual_format != format) return std::nullopt;
    return items;
  }

  // A property's 32-bit items (Xlib hands them out as longs).
  std::vector<unsigned long> cardinals(Window window, Atom property, Atom type) {
    auto raw = property_items(window, property, type, 4096, 32);
    if (!raw) return {};
    const auto* items = reinterpret_cast<const unsigned long*>(raw->data.get());
    return std::vector<unsigned long>(items, items + raw->count);
  }

  std::optional<std::string> text_property(Window window, Atom property, Atom type) {
    auto raw = property_items(window, property, type, 65536, 8);
    if (!raw) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(raw->data.get()), raw->count);
  }

  std::optional<std::uint32_t> active_window() {
    const std::vector<unsigned long> active = cardinals(root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    if (active.empty() || active.front() == 0) return std::nullopt;
    return std::uint32_t(active.front());
  }

  std::optional<std::uint32_t> pid_of(Window window) {
    const std::vector<unsigned long> pid = cardinals(window, atom("_NET_WM_PID"), XA_CARDINAL);
    if (pid.empty() || pid.front() == 0) return std::nullopt;
    return std::uint32_t(pid.front());
  }

  std::string title_of(Window window) {
    if (auto name = text_property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"))) return lossy_utf8(*name);
    if (auto name = text_property(window, XA_WM_NAME, AnyPropertyType)) return lossy_utf8(*name);
    return {};
  }

  bool hidden(Window window) {
    const std::vector<unsigned long> states = cardinals(window, atom("_NET_WM_STATE"), XA_ATOM);
    if (std::find(states.begin(), states.end(), atom("_NET_WM_STATE_HIDDEN")) != states.end()) return true;
    const std::vector<unsigned long> wm_state = cardinals(window, atom("WM_STATE"), atom("WM_STATE"));
    return !wm_state.empty() && wm_state.front() == IconicState;
  }

  // The client's area with the manager's decorations and without a client-side shadow.
  std::optional<Frame> frame_of(Window window) {
    XWindowAttributes attributes;
    {
      XErrorTrap trap(display_);
      const bool ok = XGetWindowAttributes(display_, window, &attributes) != 0;
      if (trap.failed() || !ok) return std::nullopt;
    }
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, root_, 0, 0, &x, &y, &child);
    long left = x, top = y, right = x + attributes.width, bottom = y + attributes.height;
    const std::vector<unsigned long> shadow = cardinals(window, atom("_GTK_FRAME_EXTENTS"), XA_CARDINAL);
    if (shadow.size() == 4) {
      left += long(shadow[0]);
      right -= long(shadow[1]);
      top += long(shadow[2]);
      bottom -= long(shadow[3]);
    }
    const std::vector<unsigned long> decorations = cardinals(window, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);
    if (decorations.size() == 4) {
      left -= long(decorations[0]);
      right += long(decorations[1]);
      top -= long(decorations[2]);
      bottom += long(decorations[3]);
    }
    if (right <= left || bottom <= top) return Frame{std::int32_t(left), std::int32_t(top), 0, 0};
    return Frame{std::int32_t(left), std::int32_t(top), std::uint32_t(right - left), std::uint32_t(bottom - top)};
  }

  // Whether the input focus is in the top-level window that holds `window` (no focus, or the focus following
  // the pointer, is nowhere else).
  bool focus_within(Window window) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == None || focus == PointerRoot) return true;
    return toplevel_of(focus) == toplevel_of(window);
  }

  Window toplevel_of(Window window) {
    Window current = window;
    for (int depth = 0; depth < 64; ++depth) {
      Window root = 0, parent = 0;
      Window* kids = nullptr;
      unsigned int count = 0;
      XErrorTrap trap(display_);
      const bool ok = XQueryTree(display_, current, &root, &parent, &kids, &count) != 0;
      if (kids != nullptr) XFree(kids);
      if (trap.failed() || !ok || parent == 0 || parent == root) return current;
      current = parent;
    }
    return current;
  }

  // The desktop entry's name of an application id or class, when one is installed.
  std::optional<std::string> entry_name(const std::string& id) {
    if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
    if (auto it = entry_names_.find(id); it != entry_names_.end()) return it->second;
    std::optional<std::string> name;
    if (GDesktopAppInfo* info = g_desktop_app_info_new((id + ".desktop").c_str())) {
      if (const char* text = g_app_info_get_name(G_APP_INFO(info))) name = text;
      g_object_unref(info);
    }
    entry_names_[id] = name;
    return name;
  }

  // The ids a window's desktop entry may have, most telling first (its application id, then its class and
  // instance names as written and lower-cased), and the name it goes by when no entry has one of them.
  struct WindowIds {
    std::vector<std::string> ids;
    std::string fallback;
  };
  WindowIds ids_of(Window window) {
    WindowIds out;
    if (auto id = text_property(window, atom("_GTK_APPLICATION_ID"), atom("UTF8_STRING"))) out.ids.push_back(*id);
    std::string instance, klass;
    if (auto classes = text_property(window, XA_WM_CLASS, XA_STRING)) {
      const std::size_t split = classes->find('\0');
      instance = classes->substr(0, split);
      if (split != std::string::npos) {
        klass = classes->substr(split + 1);
        if (auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
      }
    }
    for (const std::string& candidate : {klass, instance}) {
      if (candidate.empty()) continue;
      out.ids.push_back(candidate);
      std::string lower = candidate;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      out.ids.push_back(lower);
    }
    out.fallback = !klass.empty() ? klass : instance;
    return out;
  }

  std::string app_of(const WindowIds& ids) {
    for (const std::string& id : ids.ids) {
      if (auto name = entry_name(id)) return lossy_utf8(*name);
    }
    return lossy_utf8(ids.fallback);
  }

  // Judged once per program and set of ids: reading every desktop entry for each listing would be slow.
  WindowProgram program_of(const WindowIds& ids, std::optional<std::uint32_t> pid) {
    std::optional<std::filesystem::path> program;
    if (pid) program = executable_path_of(*pid);
    std::string key = program ? program->string() : std::string();
    for (const std::string& id : ids.ids) key += '\n' + id;
    if (auto it = programs_.find(key); it != programs_.end()) return it->second;
    WindowProgram described = describe_window_program(ids.ids, program, launch_places());
    programs_[key] = described;
    return described;
  }

  std::optional<DesktopWindow> describe(Window window, std::optional<std::uint32_t> active) {
    const std::optional<Frame> frame = frame_of(window);
    if (!frame) return std::nullopt;
    DesktopWindow out;
    out.id = std::uint32_t(window);
    out.pid = pid_of(window);
    const WindowIds ids = ids_of(window);
    out.app = app_of(ids);
    out.program = program_of(ids, out.pid);
    out.title = title_of(window);
    out.x = frame->x;
    out.y = frame->y;
    out.width = frame->width;
    out.height = frame->height;
    out.focused = active == out.id;
    out.minimized = hidden(window);
    out.viewable = viewable(window);
    return out;
  }

  // Window managers unmap what they minimise and what lies on another workspace.
  bool viewable(Window window) {
    XWindowAttributes attributes;
    XErrorTrap trap(display_);
    const bool ok = XGetWindowAttributes(display_, window, &attributes) != 0;
    return !trap.failed() && ok && attributes.map_state == IsViewable;
  }

  // The file the process runs, whatever link it was started by.
  static std::optional<std::filesystem::path> executable_path_of(std::uint32_t pid) {
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    if (ec || exe.empty() || exe.front() != '/') return std::nullopt;
    return std::filesystem::path(exe);
  }

  static std::optional<std::string> executable_of(std::uint32_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    if (auto exe = executable_path_of(pid)) {
      std::string name = exe->filename().string();
      if (!name.empty()) return name;
    }
    FILE* comm = std::fopen((base + "/comm").c_str(), "re");
    if (comm == nullptr) return std::nullopt;
    char buffer[64] = {};
    const bool read = std::fgets(buffer, sizeof buffer, comm) != nullptr;
    std::fclose(comm);
    if (!read) return std::nullopt;
    std::string name = buffer;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (name.empty()) return std::nullopt;
    return name;
  }

  // Images of pixmaps carry no colour masks; those of the window's visual apply.
  DesktopPicture to_rgba(XImage* image, const Visual* visual) {
    if (image->red_mask == 0 && image->green_mask == 0 && image->blue_mask == 0 && visual != nullptr) {
      image->red_mask = visual->red_mask;
      image->green_mask = visual->green_mask;
      image->blue_mask = visual->blue_mask;
    }
    DesktopPicture picture;
    picture.width = std::uint32_t(image->width);
    picture.height = std::uint32_t(image->height);
    picture.rgba.resize(std::size_t(picture.width) * picture.height * 4);
    const auto shift_of = [](unsigned long mask) {
      int shift = 0;
      while (mask != 0 && (mask & 1ul) == 0) {
        mask >>= 1;
        ++shift;
      }
      return shift;
    };
    const auto width_of = [](unsigned long mask) {
      int bits = 0;
      while (mask != 0) {
        bits += int(mask & 1ul);
        mask >>= 1;
      }
      return bits;
    };
    const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
    int shifts[3], widths[3];
    for (int c = 0; c < 3; ++c) {
      shifts[c] = shift_of(masks[c]);
      widths[c] = width_of(masks[c]);
    }
    const bool fast = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && masks[0] == 0xFF0000 &&
                      masks[1] == 0xFF00 && masks[2] == 0xFF;
    for (int y = 0; y < image->height; ++y) {
      std::uint8_t* out = picture.rgba.data() + std::size_t(y) * picture.width * 4;
      if (fast) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(image->data + std::ptrdiff_t(y) * image->bytes_per_line);
        for (int x = 0; x < image->width; ++x) {
          out[x * 4 + 0] = row[x * 4 + 2];
          out[x * 4 + 1] = row[x * 4 + 1];
          out[x * 4 + 2] = row[x * 4 + 0];
          out[x * 4 + 3] = 255;
        }
        continue;
      }
      for (int x = 0; x < image->width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        for (int c = 0; c < 3; ++c) {
          unsigned long value = (pixel & masks[c]) >> shifts[c];
          if (widths[c] > 0 && widths[c] < 8) value = value * 255 / ((1ul << widths[c]) - 1);
          else if (widths[c] > 8) value >>= (widths[c] - 8);
          out[x * 4 + c] = std::uint8_t(value);
        }
        out[x * 4 + 3] = 255;
      }
    }
    return picture;
  }

  const std::unique_ptr<XDisplay> connection_;
  Display* const display_;
  const X11DesktopOptions options_;
  const std::shared_ptr<X11Clipboard> clipboard_;
  atspi::AtspiClient accessibility_;
  Window root_ = 0;
  std::map<std::string, Atom> atoms_;  // constant after construction
  bool composite_ = false;
  bool xtest_ = false;
  bool randr_ = false;

  std::mutex mutex_;  // one request sequence on the connection at a time
  // Guarded by mutex_.
  std::map<std::string, std::optional<std::string>> entry_names_;
  std::map<std::string, WindowProgram> programs_;  // by program file and window ids
  SpareKeyCodes spare_keys_;
};

}  // namespace

Result<std::shared_ptr<ComputerDesktop>> open_x11_desktop(X11DesktopOptions options) {
  const std::string name = options.display;
  if (!options.accessibility_buses) options.accessibility_buses = atspi::atspi_buses_from_environment();
  auto display = open_x_display(name, "computer use");
  if (!display) return std::unexpected(display.error());
  std::shared_ptr<X11Clipboard> clipboard;
  if (auto opened = X11Clipboard::open(name, options.timings.clipboard, options.clock)) clipboard = std::move(*opened);
  return std::shared_ptr<ComputerDesktop>(
      std::make_shared<X11Desktop>(std::move(*display), std::move(options), std::move(clipboard)));
}

XDisplayFacts probe_x_display(const std::string& display) {
  XDisplayFacts facts;
  auto opened = open_x_display(display, "display probe");
  if (!opened) {
    facts.error = opened.error().what();
    return facts;
  }
  Display* connection = (*opened)->get();
  const char* name = DisplayString(connection);
  facts.name = name != nullptr ? std::string(name) : std::string();
  int event = 0, error = 0, major = 0, minor = 0;
  facts.xtest = XTestQueryExtension(connection, &event, &error, &major, &minor) != 0;
  return facts;
}

}  // namespace tavrin::platform::x11
