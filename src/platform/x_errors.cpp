#include "platform/x_errors.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace tavrin::platform {

namespace {

thread_local int t_last_error = 0;
XErrorHandler g_previous_handler = nullptr;
std::once_flag g_handler_once;
std::mutex g_displays_mutex;
std::vector<Display*> g_watched;  // guarded by g_displays_mutex

int on_x_error(Display* display, XErrorEvent* event) {
  bool ours = false;
  {
    std::lock_guard lock(g_displays_mutex);
    ours = std::find(g_watched.begin(), g_watched.end(), display) != g_watched.end();
  }
  if (ours) {
    t_last_error = event->error_code;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

}  // namespace

void watch_x_errors(Display* display) {
  std::call_once(g_handler_once, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
  std::lock_guard lock(g_displays_mutex);
  g_watched.push_back(display);
}

void unwatch_x_errors(Display* display) {
  std::lock_guard lock(g_displays_mutex);
  std::erase(g_watched, display);
}

void clear_x_error() { t_last_error = 0; }

int take_x_error() { return std::exchange(t_last_error, 0); }

std::string x_error_text(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return text;
}

}  // namespace tavrin::platform
