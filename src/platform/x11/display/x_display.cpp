#include "platform/x11/display/x_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/extensions/Xge.h>
#undef Status
#undef min
#undef max
#undef Data

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace tavrin::platform::x11 {
namespace {
// The least request buffer Xlib allocates for a connection (XLIBMINBUFSIZE), whatever XLIBBUFFERSIZE says.
constexpr int kLeastXlibBuffer = 2048;
}  // namespace

// Xlib keeps one error handler for the whole process and hands it nothing but the connection, so the
// connections it must route to their traps are listed here, process-wide like the handler itself.
struct ErrorRouting {
  std::once_flag installed;
  // Written once, before any connection of ours exists; read for the errors of other code's connections,
  // which may come on threads that never opened one here.
  std::atomic<XErrorHandler> previous = nullptr;
  std::atomic<XIOErrorHandler> previous_io = nullptr;
  std::mutex mutex;
  // Guarded by mutex: the open connections of ours (newest last) and, through them, their traps.
  std::vector<XDisplay*> displays;
  // Guarded by mutex: the displays whose loss the terminal has been told of, until a connection to one
  // opens again. Every connection's loss goes to the log; the terminal hears of a display's once.
  std::set<std::string> said_lost;
  // Held while a connection joins or leaves libXext's generic-event record. Every connection that uses
  // any libXext-based extension (XTest, RECORD, Composite, ...) is listed in that one process-wide
  // record, which the last connection to close frees and the next to use it makes again, both without a
  // lock of libXext's own: two connections closing at once on different threads freed it twice. Each of
  // ours joins it as it opens and leaves it as it closes, under this lock, so the record only comes and
  // goes here, one thread at a time. Apart from `mutex`: a close may report errors to `on_error`.
  std::mutex membership;

  // Never destroyed: connections held by other statics close at exit, after this one would be gone.
  static ErrorRouting& get() {
    static ErrorRouting* const routing = new ErrorRouting;
    return *routing;
  }

  // Newest first: a connection that just closed may have left its address to the one opened after it.
  XDisplay* find(Display* display) {
    for (auto it = displays.rbegin(); it != displays.rend(); ++it) {
      if ((*it)->get() == display) return *it;
    }
    return nullptr;
  }

  static int on_error(Display* display, XErrorEvent* event) {
    ErrorRouting& self = get();
    {
      std::lock_guard lock(self.mutex);
      if (XDisplay* owner = self.find(display)) {
        if (owner->innermost_ != nullptr) owner->innermost_->caught_ = event->error_code;
        return 0;
      }
    }
    const XErrorHandler previous = self.previous.load();
    return previous != nullptr ? previous(display, event) : 0;
  }

  // Xlib calls this first when a connection breaks, and for the others the default one ends the process.
  // Ours return so that Xlib goes on to the connection's exit handler, `on_lost`, which returns too.
  static int on_io_error(Display* display) {
    ErrorRouting& self = get();
    {
      std::lock_guard lock(self.mutex);
      if (self.find(display) != nullptr) return 0;
    }
    const XIOErrorHandler previous = self.previous_io.load();
    return previous != nullptr ? previous(display) : 0;
  }

  // Empties the request buffer of a lost connection, under the display's own lock. While XCB holds the
  // socket Xlib keeps no room in it, and after the loss it can never take the socket back to get room:
  // the room it then gets is the least buffer Xlib allocates.
  static void drop_requests(Display* display) {
    display->bufptr = display->buffer;
    if (display->bufmax == display->buffer) display->bufmax = display->buffer + kLeastXlibBuffer;
  }

  static int after_request_on_lost(Display* display) {
    LockDisplay(display);
    drop_requests(display);
    UnlockDisplay(display);
    return 0;
  }

  // On the thread whose call found the connection broken, each time one does.
  static void on_lost(Display* display, void* user_data) {
    // Xlib calls the handlers holding the connection's user lock (XLockDisplay's) but not its own lock,
    // and, expecting the process to end, restores neither: the user lock is handed back, or every other
    // thread's next call on the connection, its close included, would wait for good; and the own lock is
    // taken again, for the call that found the loss releases it on its way out.
    XUnlockDisplay(display);
    LockDisplay(display);
    // A lost connection sends nothing, but Xlib goes on queueing each request in its buffer, and once the
    // buffer is full its request macros write through the null pointer it hands back: the process would
    // crash a few hundred requests after the loss. So each call's requests are dropped once the call is
    // over, by the hook Xlib runs after every request.
    drop_requests(display);
    if ((display->flags & XlibDisplayPrivSync) != 0) {
      display->savedsynchandler = &ErrorRouting::after_request_on_lost;
    } else {
      display->synchandler = &ErrorRouting::after_request_on_lost;
    }
    auto* owner = static_cast<XDisplay*>(user_data);
    if (owner->lost_.exchange(true)) return;
    ErrorRouting& self = get();
    bool first = false;
    {
      std::lock_guard lock(self.mutex);
      first = self.said_lost.insert(owner->name_).second;
    }
    log_line(LogLevel::warn, "[x11] ", "lost the X display " + owner->name_ + " (" + owner->user_ + ")",
             first ? LogReach::everywhere : LogReach::log_only);
  }
};

Result<std::unique_ptr<XDisplay>> open_x_display(const std::string& name, std::string_view user) {
  ErrorRouting& routing = ErrorRouting::get();
  std::call_once(routing.installed, [&routing] {
    // Before the first connection: ours serve several threads, and Xlib's locks must exist before any
    // connection does.
    XInitThreads();
    routing.previous.store(XSetErrorHandler(&ErrorRouting::on_error));
    routing.previous_io.store(XSetIOErrorHandler(&ErrorRouting::on_io_error));
  });
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) {
    return std::unexpected(Error("cannot open X display " + (name.empty() ? std::string("$DISPLAY") : name)));
  }
  std::unique_ptr<XDisplay> owned(new XDisplay(display, DisplayString(display), std::string(user)));
  XSetIOErrorExitHandler(display, &ErrorRouting::on_lost, owned.get());
  {
    std::lock_guard lock(routing.mutex);
    routing.displays.push_back(owned.get());
    routing.said_lost.erase(owned->name_);
  }
  // Joins the record whether or not the server has the extension; the answer itself does not matter.
  std::lock_guard joining(routing.membership);
  int event = 0, error = 0;
  (void)XGEQueryExtension(display, &event, &error);
  return owned;
}

XDisplay::~XDisplay() {
  ErrorRouting& routing = ErrorRouting::get();
  // Still listed while it closes, so that an error on the way out is dropped rather than ending the process.
  {
    std::lock_guard leaving(routing.membership);
    XCloseDisplay(display_);
  }
  std::lock_guard lock(routing.mutex);
  std::erase(routing.displays, this);
}

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  // Errors of the requests sent before belong to whoever trapped them.
  XSync(display_, False);
  ErrorRouting& routing = ErrorRouting::get();
  std::lock_guard lock(routing.mutex);
  owner_ = routing.find(display_);
  if (owner_ == nullptr) {
    std::fprintf(stderr, "XErrorTrap set on a connection not opened by open_x_display\n");
    std::abort();
  }
  outer_ = owner_->innermost_;
  owner_->innermost_ = this;
}

XErrorTrap::~XErrorTrap() {
  // Requests sent since the last look would otherwise have their errors land in the outer trap.
  if (LastKnownRequestProcessed(display_) + 1 < NextRequest(display_)) XSync(display_, False);
  ErrorRouting& routing = ErrorRouting::get();
  std::lock_guard lock(routing.mutex);
  owner_->innermost_ = outer_;
}

bool XErrorTrap::failed() {
  XSync(display_, False);
  ErrorRouting& routing = ErrorRouting::get();
  std::lock_guard lock(routing.mutex);
  code_ = std::exchange(caught_, 0);
  // A broken connection answers nothing, so its requests show no error of their own.
  if (owner_->lost()) {
    code_ = 0;
    return true;
  }
  return code_ != 0;
}

std::string XErrorTrap::error_text() const {
  if (code_ == 0 && owner_->lost()) return std::string(kDisplayLostText);
  char text[256] = {};
  XGetErrorText(display_, code_, text, sizeof text);
  return text;
}

}  // namespace tavrin::platform::x11
