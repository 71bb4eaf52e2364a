#include "cua/presentation/x11/x11_kit.hpp"

#include <bit>

namespace tavrin::cua::presentation::x11::kit {

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

bool composited(Display* display, int screen) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
  return XGetSelectionOwner(display, atom(display, name.c_str())) != 0;
}

void set_utf8_name(Display* display, ::Window window, const std::string& title) {
  XChangeProperty(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  char* list[] = {const_cast<char*>(title.c_str())};
  XTextProperty text{};
  if (Xutf8TextListToTextProperty(display, list, 1, XUTF8StringStyle, &text) == Success) {
    XSetWMName(display, window, &text);
    XFree(text.value);
  }
}

ArgbVisual argb_visual(Display* display, int screen) {
  ArgbVisual v;
  XVisualInfo info{};
  if (XMatchVisualInfo(display, screen, 32, TrueColor, &info)) {
    v.visual = info.visual;
    v.depth = 32;
    v.colormap = XCreateColormap(display, RootWindow(display, screen), info.visual, AllocNone);
  } else {
    v.visual = DefaultVisual(display, screen);
    v.depth = DefaultDepth(display, screen);
    v.colormap = DefaultColormap(display, screen);
  }
  return v;
}

std::vector<XRectangle> opaque_runs(const std::vector<std::uint32_t>& argb, int w, int h) {
  std::vector<XRectangle> runs;
  for (int i = 0; i < h; ++i) {
    const std::uint32_t* row = argb.data() + static_cast<std::size_t>(i) * w;
    for (int j = 0; j < w;) {
      if ((row[j] >> 24) == 0) {
        ++j;
        continue;
      }
      int k = j;
      while (k < w && (row[k] >> 24) != 0) ++k;
      runs.push_back({static_cast<short>(j), static_cast<short>(i), static_cast<unsigned short>(k - j), 1});
      j = k;
    }
  }
  return runs;
}

Pixmap upload_pixmap(Display* display, ::Drawable on, Visual* visual, int depth, int w, int h,
                     const std::vector<std::uint32_t>& argb) {
  const Pixmap pixmap =
      XCreatePixmap(display, on, static_cast<unsigned>(w), static_cast<unsigned>(h), static_cast<unsigned>(depth));
  XImage* image = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<std::uint32_t*>(argb.data())),
                               static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
  if (image) {
    image->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(display, gc);
    image->data = nullptr;  // the pixels are the caller's
    XDestroyImage(image);
  }
  return pixmap;
}

void put_background(Display* display, ::Window window, const ArgbVisual& v, int w, int h,
                    const std::vector<std::uint32_t>& argb) {
  const Pixmap pixmap = upload_pixmap(display, window, v.visual, v.depth, w, h, argb);
  XSetWindowBackgroundPixmap(display, window, pixmap);
  XClearWindow(display, window);
  XFreePixmap(display, pixmap);
}

}  // namespace tavrin::cua::presentation::x11::kit
