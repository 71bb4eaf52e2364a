// The pieces of window work the overlays and the recording's stop pill share: atoms, the compositor test,
// the 32-bit visual, window names, and a picture put up as a window's background or shape.
// Include it after the other X headers: a file that uses our Status undefines Xlib's macro after them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavrin::cua::presentation::x11::kit {

Atom atom(Display* display, const char* name);
// A compositing manager holds the screen's _NET_WM_CM_S<n> selection.
bool composited(Display* display, int screen);
void set_utf8_name(Display* display, ::Window window, const std::string& title);

struct ArgbVisual {
  Visual* visual = nullptr;
  int depth = 24;
  Colormap colormap = 0;
};
// The screen's 32-bit TrueColor visual with a colormap of its own, else the default visual.
ArgbVisual argb_visual(Display* display, int screen);

// The visible shape where no compositor blends the window: its pixels that are not fully transparent.
std::vector<XRectangle> opaque_runs(const std::vector<std::uint32_t>& argb, int w, int h);
// A new pixmap of `depth` holding the w×h ARGB pixels, sent in one XPutImage.
Pixmap upload_pixmap(Display* display, ::Drawable on, Visual* visual, int depth, int w, int h,
                     const std::vector<std::uint32_t>& argb);
// Puts the picture on the window as its background, which the server repaints by itself on exposure.
void put_background(Display* display, ::Window window, const ArgbVisual& v, int w, int h,
                    const std::vector<std::uint32_t>& argb);

}  // namespace tavrin::cua::presentation::x11::kit
