#include "platform/x11/x11_clipboard.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "core/text.hpp"
#include "platform/x11/display/x_display.hpp"

namespace tavrin::platform::x11 {

namespace {

struct ReadSlot {
  AsyncEvent done;
  Result<std::string> value;
};

struct WriteSlot {
  AsyncEvent done;
  Status value;
};

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, pos, length);
    out.push_back(c && *c < 0x100 ? char(*c) : '?');
    pos += length;
  }
  return out;
}

// Where the first invalid sequence starts, when there is one.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    if (!decode_utf8_at(text, pos, length)) return pos;
    pos += length;
  }
  return std::nullopt;
}

}  // namespace

constexpr std::string_view kReadLost = "could not read clipboard: the X display was lost";
constexpr std::string_view kWriteLost = "could not write clipboard: the X display was lost";

struct X11Clipboard::Impl {
  std::unique_ptr<XDisplay> connection;
  Display* display = nullptr;
  Window window = 0;
  int wake_fd = -1;
  ClipboardTimings timings;
  std::shared_ptr<const Clock> clock;
  std::atomic<std::uint32_t>* sequence = nullptr;
  int fixes_event_base = -1;
  Atom clipboard = 0, targets = 0, utf8 = 0, text = 0, plain_utf8 = 0, incr = 0, timestamp = 0, property = 0;

  std::mutex mutex;
  // Guarded by mutex.
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  bool gone = false;  // the display was lost and the thread takes no more jobs

  // The thread's own state.
  std::string owned;
  bool owning = false;
  struct PendingRead {
    std::shared_ptr<ReadSlot> slot;
    MonotonicTime deadline;
    Atom target = 0;
    // The type the owner gave its chunks: an owner may answer a UTF-8 request with Latin-1 text, or the
    // other way round, and says so only there.
    Atom type = 0;
    bool incremental = false;
    std::string buffer;
  };
  std::optional<PendingRead> pending;
  std::deque<std::shared_ptr<ReadSlot>> waiting;

  void finish_read(Result<std::string> value) {
    PendingRead done = std::move(*pending);
    pending.reset();
    done.slot->value = std::move(value);
    done.slot->done.set();
    if (!waiting.empty()) {
      auto next = std::move(waiting.front());
      waiting.pop_front();
      start_read(std::move(next));
    }
  }

  // `type`: the property type the owner wrote the text with.
  void finish_bytes(std::string bytes, Atom type) {
    if (type == XA_STRING) bytes = latin1_to_utf8(bytes);
    if (auto bad = invalid_utf8_at(bytes)) {
      finish_read(std::unexpected(Error("clipboard text was not UTF-8: invalid UTF-8 sequence at byte " +
                                        std::to_string(*bad))));
      return;
    }
    finish_read(std::move(bytes));
  }

  void request(Atom target) {
    XDeleteProperty(display, window, property);
    XConvertSelection(display, clipboard, target, property, window, CurrentTime);
    XFlush(display);
    pending->target = target;
  }

  void start_read(std::shared_ptr<ReadSlot> slot) {
    if (connection->lost()) {
      slot->value = std::unexpected(Error(std::string(kReadLost)));
      slot->done.set();
      return;
    }
    if (pending) {
      waiting.push_back(std::move(slot));
      return;
    }
    pending = PendingRead{std::move(slot), clock->monotonic_now() + timings.read_timeout, 0, 0, false, {}};
    const Window owner = XGetSelectionOwner(display, clipboard);
    if (owning && owner == window) return finish_read(owned);
    owning = owning && owner == window;
    if (owner == None) return finish_read(std::string());
    request(utf8);
  }

  // The property's whole value, deleted as it is read (which also asks an incremental owner for more).
  std::optional<std::pair<Atom, std::string>> take_property() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success) {
      return std::nullopt;
    }
    std::string bytes;
    if (data != nullptr) {
      const std::size_t unit = format == 32 ? sizeof(long) : std::size_t(format / 8);
      bytes.assign(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    }
    return std::pair{type, std::move(bytes)};
  }

  void on_selection_notify(const XSelectionEvent& event) {
    if (!pending || event.requestor != window || event.selection != clipboard) return;
    if (event.property == None) {
      // An owner without UTF-8 may still have Latin-1 text; without either it holds no text.
      if (pending->target == utf8) return request(XA_STRING);
      return finish_read(std::string());
    }
    auto value = take_property();
    if (!value) return finish_read(std::unexpected(Error("could not read clipboard: the owner's answer was unreadable")));
    if (value->first == incr) {
      pending->incremental = true;
      pending->type = pending->target;
      pending->buffer.clear();
      return;
    }
    finish_bytes(std::move(value->second), value->first);
  }

  void on_property(const XPropertyEvent& event) {
    if (!pending || !pending->incremental || event.window != window || event.atom != property ||
        event.state != PropertyNewValue) {
      return;
    }
    auto value = take_property();
    if (!value) return finish_read(std::unexpected(Error("could not read clipboard: the owner's answer was unreadable")));
    if (value->second.empty()) return finish_bytes(std::move(pending->buffer), pending->type);
    pending->type = value->first;
    pending->buffer += value->second;
  }

  void on_request(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Clients from before ICCCM name no property; the target then doubles as one.
    reply.property = request.property == None ? request.target : request.property;
    XErrorTrap trap(display);
    if (!owning || request.selection != clipboard) {
      reply.property = None;
    } else if (request.target == targets) {
      const Atom offered[] = {targets, utf8, plain_utf8, text, XA_STRING, timestamp};
      XChangeProperty(display, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), int(std::size(offered)));
    } else if (request.target == utf8 || request.target == text || request.target == plain_utf8) {
      XChangeProperty(display, request.requestor, reply.property, request.target == plain_utf8 ? plain_utf8 : utf8, 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(owned.data()), int(owned.size()));
    } else if (request.target == XA_STRING) {
      const std::string latin1 = utf8_to_latin1(owned);
      XChangeProperty(display, request.requestor, reply.property, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(latin1.data()), int(latin1.size()));
    } else {
      reply.property = None;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    (void)trap.failed();  // a requestor that went away meanwhile is not our failure
  }

  void handle(XEvent& event) {
    if (fixes_event_base >= 0 && event.type == fixes_event_base + XFixesSelectionNotify) {
      sequence->fetch_add(1);
      return;
    }
    switch (event.type) {
      case SelectionRequest: on_request(event.xselectionrequest); break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard) {
          owning = false;
          owned.clear();
        }
        break;
      case SelectionNotify: on_selection_notify(event.xselection); break;
      case PropertyNotify: on_property(event.xproperty); break;
      default: break;
    }
  }

  void run() {
    (void)::pthread_setname_np(::pthread_self(), "cua-clipboard");
    for (;;) {
      std::deque<std::function<void()>> ready;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        ready.swap(jobs);
      }
      for (auto& job : ready) job();
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle(event);
      }
      if (connection->lost()) {
        // Its socket stays readable for good: the thread ends, after the jobs already taken hear why.
        {
          std::lock_guard lock(mutex);
          gone = true;
          ready.swap(jobs);
        }
        for (auto& job : ready) job();
        if (pending) finish_read(std::unexpected(Error(std::string(kReadLost))));
        break;
      }
      if (pending && clock->monotonic_now() >= pending->deadline) {
        finish_read(std::unexpected(Error("could not read clipboard: timed out")));
        continue;
      }
      int wait_ms = 1000;
      if (pending) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(pending->deadline - clock->monotonic_now());
        wait_ms = int(std::max<long long>(0, std::min<long long>(left.count() + 1, 1000)));
      }
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, wait_ms) > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        (void)::read(wake_fd, &count, sizeof count);
      }
    }
    // Whoever still waits hears that the clipboard went away.
    if (pending) finish_read(std::unexpected(Error("could not read clipboard: the clipboard connection closed")));
    while (!waiting.empty()) {
      waiting.front()->value = std::unexpected(Error("could not read clipboard: the clipboard connection closed"));
      waiting.front()->done.set();
      waiting.pop_front();
    }
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)::write(wake_fd, &one, sizeof one);
  }
};

Result<std::shared_ptr<X11Clipboard>> X11Clipboard::open(const std::string& display_name, ClipboardTimings timings,
                                                        std::shared_ptr<const Clock> clock) {
  auto connection = open_x_display(display_name, "clipboard owner");
  if (!connection) return std::unexpected(Error("cannot open X display for the clipboard"));
  auto impl = std::make_unique<Impl>();
  Display* display = (*connection)->get();
  impl->connection = std::move(*connection);
  impl->display = display;
  impl->timings = timings;
  impl->clock = std::move(clock);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) {
    return std::unexpected(Error(std::string("eventfd: ") + std::strerror(errno)));
  }
  const Window root = DefaultRootWindow(display);
  impl->window = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display, impl->window, PropertyChangeMask);
  impl->clipboard = XInternAtom(display, "CLIPBOARD", False);
  impl->targets = XInternAtom(display, "TARGETS", False);
  impl->utf8 = XInternAtom(display, "UTF8_STRING", False);
  impl->text = XInternAtom(display, "TEXT", False);
  impl->plain_utf8 = XInternAtom(display, "text/plain;charset=utf-8", False);
  impl->incr = XInternAtom(display, "INCR", False);
  impl->timestamp = XInternAtom(display, "TIMESTAMP", False);
  impl->property = XInternAtom(display, "TAVRIN_CLIPBOARD", False);
  int error_base = 0;
  int event_base = 0;
  auto clipboard = std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
  Impl& self = *clipboard->impl_;
  self.sequence = &clipboard->sequence_;
  if (XFixesQueryExtension(display, &event_base, &error_base)) {
    self.fixes_event_base = event_base;
    XFixesSelectSelectionInput(display, root, self.clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    clipboard->sequence_.store(1);
  }
  XFlush(display);
  clipboard->thread_ = std::thread([&self] { self.run(); });
  return clipboard;
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Clipboard::~X11Clipboard() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake();
  if (thread_.joinable()) thread_.join();
  XDestroyWindow(impl_->display, impl_->window);
  impl_->connection.reset();
  ::close(impl_->wake_fd);
}

Task<bool> X11Clipboard::post(std::function<void()> job) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->gone) co_return false;
    impl_->jobs.push_back(std::move(job));
  }
  impl_->wake();
  co_return true;
}

Task<Result<std::string>> X11Clipboard::read() {
  auto slot = std::make_shared<ReadSlot>();
  Impl* impl = impl_.get();
  std::function<void()> job = [impl, slot] { impl->start_read(slot); };
  if (!co_await post(std::move(job))) co_return std::unexpected(Error(std::string(kReadLost)));
  Status waited = co_await slot->done.wait();
  if (!waited) co_return std::unexpected(waited.error());
  co_return std::move(slot->value);
}

Task<Status> X11Clipboard::write(std::string text) {
  auto slot = std::make_shared<WriteSlot>();
  Impl* impl = impl_.get();
  std::function<void()> job = [impl, slot, text = std::move(text)]() mutable {
    if (impl->connection->lost()) {
      slot->value = std::unexpected(Error(std::string(kWriteLost)));
      slot->done.set();
      return;
    }
    impl->owned = std::move(text);
    XSetSelectionOwner(impl->display, impl->clipboard, impl->window, CurrentTime);
    impl->owning = XGetSelectionOwner(impl->display, impl->clipboard) == impl->window;
    if (!impl->owning) {
      impl->owned.clear();
      slot->value = std::unexpected(Error("another client kept the clipboard"));
    }
    slot->done.set();
  };
  if (!co_await post(std::move(job))) co_return std::unexpected(Error(std::string(kWriteLost)));
  Status waited = co_await slot->done.wait();
  if (!waited) co_return waited;
  co_return std::move(slot->value);
}

}  // namespace tavrin::platform::x11
