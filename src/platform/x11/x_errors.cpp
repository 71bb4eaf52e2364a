#include "platform/x11/x_errors.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tavrin::platform::x11 {
namespace {

thread_local int t_last_error = 0;
XErrorHandler g_previous = nullptr;
std::once_flag g_installed;
std::mutex g_mutex;
std::vector<Display*> g_displays;  // guarded by g_mutex

int on_error(Display* display, XErrorEvent* event) {
  bool ours = false;
  {
    std::lock_guard lock(g_mutex);
    ours = std::find(g_displays.begin(), g_displays.end(), display) != g_displays.end();
  }
  if (ours) {
    t_last_error = event->error_code;
    return 0;
  }
  return g_previous != nullptr ? g_previous(display, event) : 0;
}

}  // namespace

void adopt_display(Display* display) {
  std::call_once(g_installed, [] { g_previous = XSetErrorHandler(on_error); });
  std::lock_guard lock(g_mutex);
  g_displays.push_back(display);
}

void forget_display(Display* display) {
  std::lock_guard lock(g_mutex);
  std::erase(g_displays, display);
}

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  XSync(display_, False);
  t_last_error = 0;
}

bool XErrorTrap::failed() {
  XSync(display_, False);
  code_ = t_last_error;
  t_last_error = 0;
  return code_ != 0;
}

}  // namespace tavrin::platform::x11
