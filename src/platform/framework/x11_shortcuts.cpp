// Global shortcuts as key grabs on the X server's root window. One connection of our own, used only by
// one thread: grab and ungrab requests are handed to that thread and waited for, and the same thread
// reads the key events, so Xlib never sees two threads on the connection.
//
// When the X server goes away the thread ends with its connection. The next request opens the display
// again (a server started anew on it, say) with a new thread, and the shortcuts held before are grabbed on
// the new server first; while the display cannot be opened, grabs fail with the reason and a release
// succeeds, since no server holds the key any more.
#include "platform/framework/plugins.hpp"
#include "core/log.hpp"
#include "platform/x11/display/x_display.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib's macro would hide our Status.
#undef Status

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::platform::framework {

namespace x11_shortcuts_impl {

KeySym keysym_of(const std::string& key) {
  static const std::map<std::string, KeySym, std::less<>> kNamed = {
      {"Escape", XK_Escape},        {"Enter", XK_Return},        {"Space", XK_space},     {"Tab", XK_Tab},
      {"Backspace", XK_BackSpace},  {"Delete", XK_Delete},       {"Insert", XK_Insert},   {"Home", XK_Home},
      {"End", XK_End},              {"PageUp", XK_Page_Up},      {"PageDown", XK_Page_Down},
      {"ArrowUp", XK_Up},           {"ArrowDown", XK_Down},      {"ArrowLeft", XK_Left},  {"ArrowRight", XK_Right}};
  if (auto it = kNamed.find(key); it != kNamed.end()) return it->second;
  if (key.size() == 1) {
    unsigned char c = static_cast<unsigned char>(key[0]);
    // Latin-1 keysyms are the characters themselves; letters grab by their lower-case keysym.
    return static_cast<KeySym>(std::tolower(c));
  }
  if (key.size() >= 2 && key[0] == 'F') return XK_F1 + (std::stoi(key.substr(1)) - 1);
  return NoSymbol;
}

unsigned int x_modifiers(std::uint32_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & kShift) mask |= ShiftMask;
  if (modifiers & kControl) mask |= ControlMask;
  if (modifiers & kAlt) mask |= Mod1Mask;
  if (modifiers & kSuper) mask |= Mod4Mask;
  return mask;
}

// Caps Lock and Num Lock must not hide a shortcut: each grab is repeated with them.
constexpr unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned int kRelevantModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

class X11ShortcutBackend : public ShortcutBackend, public std::enable_shared_from_this<X11ShortcutBackend> {
 public:
  X11ShortcutBackend(std::string display_name, std::unique_ptr<x11::XDisplay> connection, int wake_fd)
      : display_name_(std::move(display_name)), wake_fd_(wake_fd) {
    start(std::move(connection));
  }

  ~X11ShortcutBackend() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    ::close(wake_fd_);
  }

  void set_delivery(Delivery delivery) override {
    std::lock_guard lock(mutex_);
    delivery_ = std::move(delivery);
  }

  Status grab(const Shortcut& shortcut) override {
    return run([this, shortcut] { return do_grab(shortcut); },
               [](const Error& why) -> Status { return std::unexpected(why); });
  }
  Status ungrab(const Shortcut& shortcut) override {
    return run([this, shortcut] { return do_ungrab(shortcut); },
               [this, shortcut](const Error&) -> Status { return forget(shortcut); });
  }

 private:
  struct Grabbed {
    Shortcut shortcut;
    KeyCode keycode;
    unsigned int mask;
  };

  // `lost_answer` answers the request while the display cannot be opened again.
  Status run(std::function<Status()> request, std::function<Status(const Error&)> lost_answer) {
    // One request at a time from here on, so that only one caller opens the display again.
    std::lock_guard serial(restart_mutex_);
    bool ended = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return fail("global shortcuts have stopped");
      ended = ended_;
    }
    if (ended) {
      // The loop thread is over, so its connection and grabbed_ are ours until the next one starts.
      if (thread_.joinable()) thread_.join();
      auto reopened = x11::open_x_display(display_name_, "global shortcuts");
      if (!reopened) return lost_answer(reopened.error());
      start(std::move(*reopened));
    }
    auto done = std::make_shared<std::promise<Status>>();
    auto answer = done->get_future();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back([request = std::move(request), done] { done->set_value(request()); });
    }
    wake();
    return answer.get();
  }

  // Takes a fresh connection and starts its loop thread; none may be running.
  void start(std::unique_ptr<x11::XDisplay> connection) {
    connection_ = std::move(connection);
    display_ = connection_->get();
    root_ = DefaultRootWindow(display_);
    {
      std::lock_guard lock(mutex_);
      ended_ = false;
    }
    thread_ = std::thread([this] { loop(); });
  }

  // The shortcuts held on a server that went away, grabbed on the new one; one that cannot be had is let go.
  void grab_again() {
    std::vector<Grabbed> held = std::move(grabbed_);
    grabbed_.clear();
    for (const auto& g : held) {
      Status again = do_grab(g.shortcut);
      if (!again) print_stderr_line("[platform] global shortcut lost with the X display: " + again.error().what());
    }
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  Status do_grab(const Shortcut& shortcut) {
    KeySym sym = keysym_of(shortcut.key);
    KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
    if (keycode == 0) return fail("the X server has no key for " + shortcut.to_string());
    unsigned int mask = x_modifiers(shortcut.modifiers);
    x11::XErrorTrap trap(display_);
    for (unsigned int variant : kLockVariants) {
      XGrabKey(display_, keycode, mask | variant, root_, False, GrabModeAsync, GrabModeAsync);
    }
    if (trap.failed()) {
      // BadAccess: another program holds the key.
      const std::string why = trap.error_text();
      for (unsigned int variant : kLockVariants) XUngrabKey(display_, keycode, mask | variant, root_);
      (void)trap.failed();
      return fail("could not grab " + shortcut.to_string() + ": " + why);
    }
    grabbed_.push_back({shortcut, keycode, mask});
    return {};
  }

  // A release while no server is there: the grab went with the server that held it.
  Status forget(const Shortcut& shortcut) {
    auto it = std::find_if(grabbed_.begin(), grabbed_.end(), [&](const Grabbed& g) { return g.shortcut == shortcut; });
    if (it == grabbed_.end()) return fail("shortcut not grabbed: " + shortcut.to_string());
    grabbed_.erase(it);
    return {};
  }

  Status do_ungrab(const Shortcut& shortcut) {
    auto it = std::find_if(grabbed_.begin(), grabbed_.end(), [&](const Grabbed& g) { return g.shortcut == shortcut; });
    if (it == grabbed_.end()) return fail("shortcut not grabbed: " + shortcut.to_string());
    x11::XErrorTrap trap(display_);
    for (unsigned int variant : kLockVariants) XUngrabKey(display_, it->keycode, it->mask | variant, root_);
    if (trap.failed() && !connection_->lost()) {
      return fail("could not release " + shortcut.to_string() + ": " + trap.error_text());
    }
    grabbed_.erase(it);
    return {};
  }

  void dispatch(const XKeyEvent& event, bool pressed) {
    unsigned int mask = event.state & kRelevantModifiers;
    for (const auto& g : grabbed_) {
      if (g.keycode != event.keycode || g.mask != mask) continue;
      Delivery delivery;
      {
        std::lock_guard lock(mutex_);
        delivery = delivery_;
      }
      if (delivery) delivery(g.shortcut, pressed ? ShortcutState::Pressed : ShortcutState::Released);
      return;
    }
  }

  void loop() {
    (void)::pthread_setname_np(::pthread_self(), "x11-shortcuts");
    grab_again();
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (true) {
      std::deque<std::function<void()>> requests;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        requests.swap(requests_);
        stopping = stopping_;
      }
      for (auto& request : requests) request();
      if (stopping) break;
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == KeyPress) dispatch(event.xkey, true);
        if (event.type == KeyRelease) dispatch(event.xkey, false);
      }
      if (connection_->lost()) break;
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        // Lets Xlib find the socket closed, so that the connection is marked lost and says so.
        (void)XPending(display_);
        break;
      }
    }
    // Requests that came too late are answered (on the lost connection they fail) rather than left
    // waiting; the next request opens the display again.
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (auto& request : requests_) request();
    requests_.clear();
  }

  const std::string display_name_;
  const int wake_fd_;
  // Only the loop thread touches these while it runs; between two loop threads, the request that starts
  // the next one (under restart_mutex_).
  std::unique_ptr<x11::XDisplay> connection_;
  Display* display_ = nullptr;
  ::Window root_ = 0;
  std::vector<Grabbed> grabbed_;
  std::mutex restart_mutex_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<std::function<void()>> requests_;
  bool stopping_ = false;  // the back end is going
  bool ended_ = false;     // the loop thread ended with its connection
  Delivery delivery_;
  std::thread thread_;
};

}  // namespace x11_shortcuts_impl

Result<std::shared_ptr<ShortcutBackend>> x11_shortcut_backend(const std::string& display_name) {
  using namespace x11_shortcuts_impl;
  auto display = x11::open_x_display(display_name, "global shortcuts");
  if (!display) return std::unexpected(display.error());
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  return std::shared_ptr<ShortcutBackend>(std::make_shared<X11ShortcutBackend>(display_name, std::move(*display), wake_fd));
}

}  // namespace tavrin::platform::framework
