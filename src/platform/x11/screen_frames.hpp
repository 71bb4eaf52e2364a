// What the Time machine reads of an X display: the window in front (`_NET_ACTIVE_WINDOW`, its title and
// the executable of its `_NET_WM_PID`) and the pixels of the primary monitor (XRandR's primary, else the
// first; the whole root without XRandR), grabbed through shared memory where the server offers it.
//
// One object is one connection and is used by one task at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/computer_desktop.hpp"

namespace tavrin::platform::x11 {

// Of a `_NET_WM_ICON` value (width, height and width x height ARGB pixels, one icon after another), the
// icon at a desktop's large-icon size: the smallest whose sides are both at least 32 pixels, else the
// largest; as RGBA. None when the value holds no whole icon.
std::optional<DesktopPicture> pick_window_icon(const std::vector<unsigned long>& values);

struct ForegroundWindowFacts {
  std::optional<std::string> title;               // as the window gives it, untrimmed
  std::optional<std::filesystem::path> executable;  // /proc/<pid>/exe of its _NET_WM_PID
};

class X11ScreenFrames {
 public:
  // `display` empty: $DISPLAY.
  [[nodiscard]] static Result<std::unique_ptr<X11ScreenFrames>> open(const std::string& display);
  ~X11ScreenFrames();
  X11ScreenFrames(const X11ScreenFrames&) = delete;
  X11ScreenFrames& operator=(const X11ScreenFrames&) = delete;

  // None when the window manager names no active window.
  std::optional<ForegroundWindowFacts> foreground_window();
  // The `_NET_WM_ICON` at the large-icon size (pick_window_icon) of the first client window, in `_NET_CLIENT_LIST` order, whose
  // process's executable (/proc/<pid>/exe of its `_NET_WM_PID`) `wanted` accepts and that has an icon.
  std::optional<DesktopPicture> client_window_icon(const std::function<bool(const std::filesystem::path&)>& wanted);
  // RGBA pixels of the primary monitor.
  [[nodiscard]] Result<DesktopPicture> grab_primary_monitor();

  struct Impl;

 private:
  explicit X11ScreenFrames(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::platform::x11
