// A stand-in for a desktop program: one top-level window that names the process it belongs to
// (_NET_WM_PID, as toolkits set it) and has for its class the name the program was started by, open until
// the process is killed. The argument, when given, is the window's title.
//
//   fake_x_window "a stand-in"      (DISPLAY names the server)
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cctype>
#include <string>

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 320, 200, 0,
                                            BlackPixel(display, screen), WhitePixel(display, screen));
  std::string instance = argv[0];
  if (const auto slash = instance.rfind('/'); slash != std::string::npos) instance.erase(0, slash + 1);
  std::string klass = instance;
  if (!klass.empty()) klass[0] = char(std::toupper(static_cast<unsigned char>(klass[0])));
  XClassHint hint{instance.data(), klass.data()};
  XSetClassHint(display, window, &hint);
  XStoreName(display, window, argc > 1 ? argv[1] : instance.c_str());
  const long pid = long(::getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(display, window);
  XFlush(display);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
  }
}
