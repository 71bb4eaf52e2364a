#include "platform/x11/screen_frames.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include <bit>
#include <vector>

#include "platform/x11/display/x_display.hpp"

namespace tavrin::platform::x11 {

namespace {

struct Monitor {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
};

// A property's items of `format` 32 (longs in Xlib's form) or 8 (bytes); empty when absent.
template <class Item>
std::vector<Item> window_property(Display* display, Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Item> out;
  if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && actual == type) {
    if constexpr (sizeof(Item) == 1) {
      if (format == 8) out.assign(data, data + count);
    } else {
      if (format == 32) {
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<Item>(longs[i]));
      }
    }
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Position and width of a channel's mask, so any TrueColor layout converts.
struct Channel {
  int shift = 0;
  unsigned long max = 0;
  explicit Channel(unsigned long mask) {
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    max = mask >> shift;
  }
  std::uint8_t from(unsigned long pixel) const {
    if (max == 0) return 0;
    return static_cast<std::uint8_t>(((pixel >> shift) & max) * 255 / max);
  }
};

DesktopPicture to_rgba(XImage* image) {
  DesktopPicture picture;
  picture.width = static_cast<std::uint32_t>(image->width);
  picture.height = static_cast<std::uint32_t>(image->height);
  picture.rgba.resize(std::size_t(picture.width) * picture.height * 4);
  const Channel red(image->red_mask), green(image->green_mask), blue(image->blue_mask);
  const bool fast = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                    image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  std::uint8_t* out = picture.rgba.data();
  for (int y = 0; y < image->height; ++y) {
    const auto* row = reinterpret_cast<const std::uint8_t*>(image->data) + std::size_t(y) * image->bytes_per_line;
    for (int x = 0; x < image->width; ++x, out += 4) {
      if (fast) {
        out[0] = row[x * 4 + 2];
        out[1] = row[x * 4 + 1];
        out[2] = row[x * 4];
      } else {
        const unsigned long pixel = XGetPixel(image, x, y);
        out[0] = red.from(pixel);
        out[1] = green.from(pixel);
        out[2] = blue.from(pixel);
      }
      out[3] = 255;
    }
  }
  return picture;
}

}  // namespace

struct X11ScreenFrames::Impl {
  std::unique_ptr<XDisplay> display;
  Atom active_window = None;
  Atom wm_pid = None;
  Atom net_wm_name = None;
  Atom utf8_string = None;
  bool shm = false;
  bool randr = false;

  Display* d() const { return display->get(); }

  std::vector<Monitor> monitors() {
    Window root = DefaultRootWindow(d());
    std::vector<Monitor> out;
    if (randr) {
      int count = 0;
      XRRMonitorInfo* info = XRRGetMonitors(d(), root, True, &count);
      if (info != nullptr) {
        // The primary first, the others in the server's order.
        for (int pass = 0; pass < 2; ++pass) {
          for (int i = 0; i < count; ++i) {
            if ((info[i].primary != 0) != (pass == 0)) continue;
            out.push_back({info[i].x, info[i].y, unsigned(info[i].width), unsigned(info[i].height)});
          }
        }
        XRRFreeMonitors(info);
      }
    }
    if (out.empty()) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(d(), root, &attributes) != 0) {
        out.push_back({0, 0, unsigned(attributes.width), unsigned(attributes.height)});
      }
    }
    return out;
  }

  Result<DesktopPicture> grab(const Monitor& monitor) {
    Window root = DefaultRootWindow(d());
    XErrorTrap trap(d());
    if (shm) {
      XShmSegmentInfo segment{};
      XImage* image = XShmCreateImage(d(), DefaultVisual(d(), DefaultScreen(d())), unsigned(DefaultDepth(d(), DefaultScreen(d()))),
                                      ZPixmap, nullptr, &segment, monitor.width, monitor.height);
      if (image != nullptr) {
        segment.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        bool attached = false;
        if (segment.shmid >= 0) {
          segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
          // Marked for removal at once: the segment goes with its last detach, even if we die.
          shmctl(segment.shmid, IPC_RMID, nullptr);
          segment.readOnly = False;
          attached = segment.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d(), &segment) != 0;
        }
        std::optional<DesktopPicture> picture;
        if (attached && XShmGetImage(d(), root, image, monitor.x, monitor.y, AllPlanes) != 0 && !trap.failed()) {
          picture = to_rgba(image);
        }
        if (attached) XShmDetach(d(), &segment);
        XSync(d(), False);
        if (segment.shmaddr != nullptr && segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment.shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
        if (picture) return std::move(*picture);
      }
    }
    // A server without shared memory (or one on another machine): the ordinary request.
    XImage* image = XGetImage(d(), root, monitor.x, monitor.y, monitor.width, monitor.height, AllPlanes, ZPixmap);
    if (image == nullptr || trap.failed()) {
      if (image != nullptr) XDestroyImage(image);
      return fail("screen grab failed");
    }
    DesktopPicture picture = to_rgba(image);
    XDestroyImage(image);
    return picture;
  }
};

X11ScreenFrames::X11ScreenFrames(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ScreenFrames::~X11ScreenFrames() = default;

Result<std::unique_ptr<X11ScreenFrames>> X11ScreenFrames::open(const std::string& display) {
  TAVRIN_ASSIGN_OR_RETURN(auto connection, open_x_display(display, "screen capture"));
  auto impl = std::make_unique<Impl>();
  impl->display = std::move(connection);
  Display* d = impl->d();
  impl->active_window = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  impl->wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  impl->net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  impl->utf8_string = XInternAtom(d, "UTF8_STRING", False);
  int event_base = 0, error_base = 0;
  impl->randr = XRRQueryExtension(d, &event_base, &error_base) != 0;
  impl->shm = XShmQueryExtension(d) != 0;
  return std::unique_ptr<X11ScreenFrames>(new X11ScreenFrames(std::move(impl)));
}

std::optional<ForegroundWindowFacts> X11ScreenFrames::foreground_window() {
  Display* d = impl_->d();
  XErrorTrap trap(d);
  auto active = window_property<Window>(d, DefaultRootWindow(d), impl_->active_window, XA_WINDOW);
  if (active.empty() || active.front() == None) return std::nullopt;
  const Window window = active.front();
  ForegroundWindowFacts facts;
  auto name = window_property<char>(d, window, impl_->net_wm_name, impl_->utf8_string);
  if (name.empty()) name = window_property<char>(d, window, XA_WM_NAME, XA_STRING);
  if (!name.empty()) facts.title = std::string(name.begin(), name.end());
  auto pid = window_property<long>(d, window, impl_->wm_pid, XA_CARDINAL);
  if (trap.failed()) return std::nullopt;  // the window went away while we read it
  if (!pid.empty() && pid.front() > 0) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid.front()) + "/exe", ec);
    if (!ec) facts.executable = std::move(exe);
  }
  return facts;
}

std::optional<DesktopPicture> X11ScreenFrames::client_window_icon(
    const std::function<bool(const std::filesystem::path&)>& wanted) {
  Display* d = impl_->d();
  // A window that closes during the walk fails its own reads, which then read as absent (each read's own
  // status says so), and the walk goes on with the next window; the trap only keeps their errors.
  XErrorTrap trap(d);
  const Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  const Atom wm_icon = XInternAtom(d, "_NET_WM_ICON", False);
  for (Window window : window_property<Window>(d, DefaultRootWindow(d), client_list, XA_WINDOW)) {
    auto pid = window_property<long>(d, window, impl_->wm_pid, XA_CARDINAL);
    if (pid.empty() || pid.front() <= 0) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid.front()) + "/exe", ec);
    if (ec || !wanted(exe)) continue;
    // Icons are (width, height, width x height ARGB pixels), one after another; a large icon exceeds the
    // usual property read, so this one reads up to 4 MiB.
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(d, window, wm_icon, 0, 1 << 20, False, XA_CARDINAL, &actual, &format, &count, &after, &data) ==
            Success && data != nullptr && actual == XA_CARDINAL && format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    if (data != nullptr) XFree(data);
    if (auto icon = pick_window_icon(values)) return icon;
    if (impl_->display->lost()) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<DesktopPicture> pick_window_icon(const std::vector<unsigned long>& values) {
  // The shell's large icon elsewhere is 32 pixels: a larger one only makes every answer bigger.
  constexpr unsigned long kLargeIcon = 32;
  std::size_t best = values.size();
  unsigned long best_area = 0;
  bool best_large = false;
  for (std::size_t at = 0; at + 2 <= values.size();) {
    const unsigned long width = values[at] & 0xFFFFFFFF, height = values[at + 1] & 0xFFFFFFFF;
    if (width == 0 || height == 0 || width > 4096 || height > 4096 || at + 2 + width * height > values.size()) break;
    const unsigned long area = width * height;
    const bool large = width >= kLargeIcon && height >= kLargeIcon;
    if (best == values.size() || (large && (!best_large || area < best_area)) || (!large && !best_large && area > best_area)) {
      best = at;
      best_area = area;
      best_large = large;
    }
    at += 2 + area;
  }
  if (best == values.size()) return std::nullopt;
  DesktopPicture icon;
  icon.width = static_cast<std::uint32_t>(values[best]);
  icon.height = static_cast<std::uint32_t>(values[best + 1]);
  icon.rgba.reserve(best_area * 4);
  for (unsigned long i = 0; i < best_area; ++i) {
    const unsigned long argb = values[best + 2 + i];
    icon.rgba.push_back(static_cast<std::uint8_t>(argb >> 16));
    icon.rgba.push_back(static_cast<std::uint8_t>(argb >> 8));
    icon.rgba.push_back(static_cast<std::uint8_t>(argb));
    icon.rgba.push_back(static_cast<std::uint8_t>(argb >> 24));
  }
  return icon;
}

Result<DesktopPicture> X11ScreenFrames::grab_primary_monitor() {
  auto monitors = impl_->monitors();
  if (impl_->display->lost()) return fail(std::string(kDisplayLostText));
  if (monitors.empty() || monitors.front().width == 0 || monitors.front().height == 0) return fail("no monitor");
  auto picture = impl_->grab(monitors.front());
  if (impl_->display->lost()) return fail(std::string(kDisplayLostText));
  return picture;
}

}  // namespace tavrin::platform::x11
