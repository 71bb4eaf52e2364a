// Characters outside the keyboard map, typed on an Xvfb of the test's own into a window of the test that
// reads its keys as an application does: late, looking each key up in the server's map as it is then.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/x11/x11_desktop.hpp"
#include "support/eventually.hpp"
#include "support/xvfb.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status

namespace tavrin::platform::x11 {
namespace {

// A focused top-level that answers _NET_WM_PING, as toolkit windows do.
class KeyReader {
 public:
  explicit KeyReader(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 100, 100, 0, 0, 0);
    ping_ = XInternAtom(display_, "_NET_WM_PING", False);
    XSetWMProtocols(display_, window_, &ping_, 1);
    XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    XIfEvent(display_, &event, [](Display*, XEvent* e, XPointer) -> Bool { return e->type == MapNotify; }, nullptr);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    // The map is read once here, so that later changes reach this client as notices to read it again.
    (void)XkbKeycodeToKeysym(display_, 38, 0, 0);
    XSync(display_, False);
  }
  ~KeyReader() { XCloseDisplay(display_); }

  bool ping_waiting() {
    XSync(display_, False);
    bool seen = false;
    XEvent event;
    XCheckIfEvent(
        display_, &event,
        [](Display*, XEvent* e, XPointer seen) -> Bool {
          if (e->type == ClientMessage) *reinterpret_cast<bool*>(seen) = true;
          return False;
        },
        reinterpret_cast<XPointer>(&seen));
    return seen;
  }

  // Every key pressed so far, looked up now; pings are answered as a window manager expects. With
  // `through_first_ping` it stops at the first ping it answers, as a window that reads no further yet.
  std::vector<KeySym> read_keys(bool through_first_ping = false) {
    XSync(display_, False);
    std::vector<KeySym> keys;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == KeyPress) {
        char text[8];
        KeySym sym = NoSymbol;
        XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
        keys.push_back(sym);
      } else if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
      } else if (event.type == ClientMessage && Atom(event.xclient.data.l[0]) == ping_) {
        event.xclient.window = DefaultRootWindow(display_);
        XSendEvent(display_, event.xclient.window, False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
        XFlush(display_);
        if (through_first_ping) break;
      }
    }
    return keys;
  }

  Display* display() const { return display_; }
  Window window() const { return window_; }

 private:
  Display* const display_;
  Window window_ = 0;
  Atom ping_ = 0;
};

std::vector<InputEvent> typed(std::u32string text) {
  std::vector<InputEvent> events;
  for (char32_t c : text) {
    events.push_back(InputEvent::text(c, true));
    events.push_back(InputEvent::text(c, false));
  }
  return events;
}

class SpareKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
    server_.emplace();
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
    reader_.emplace(server_->display());
    X11DesktopOptions options;
    options.display = server_->display();
    // Far beyond any test: every wait ends with the window's answer or its end.
    options.timings.keymap_release_wait = std::chrono::hours(1);
    auto desktop = open_x11_desktop(options);
    ASSERT_TRUE(desktop) << desktop.error().what();
    desktop_ = std::move(*desktop);
  }
  void TearDown() override {
    if (desktop_) (void)close_desktop();
  }

  // Types `events`, the window reading as far as each ping the desktop waits on and no further: it reads
  // the keys before a ping late, as a busy application does, and the keys after it later still.
  std::size_t send(std::vector<InputEvent> events) {
    std::atomic<bool> sent{false};
    std::size_t count = 0;
    std::thread sending([&] {
      count = desktop_->send_input(events);
      sent = true;
    });
    while (!sent.load()) {
      EXPECT_TRUE(test::eventually([&] { return sent.load() || reader_->ping_waiting(); }));
      if (sent.load()) break;
      const std::vector<KeySym> keys = reader_->read_keys(true);
      early_keys_.insert(early_keys_.end(), keys.begin(), keys.end());
    }
    sending.join();
    return count;
  }

  // Closes the desktop, which undoes its assignments, while the window has not read its last keys yet;
  // every key as the window read it, once it is asked to answer a ping (or the desktop has closed).
  std::vector<KeySym> close_desktop() {
    std::atomic<bool> closed{false};
    std::thread closing([&] {
      desktop_.reset();
      closed = true;
    });
    EXPECT_TRUE(test::eventually([&] { return closed.load() || reader_->ping_waiting(); }));
    std::vector<KeySym> keys = reader_->read_keys();
    closing.join();
    keys.insert(keys.begin(), early_keys_.begin(), early_keys_.end());
    return keys;
  }

  std::optional<test::Xvfb> server_;
  std::optional<KeyReader> reader_;
  std::shared_ptr<ComputerDesktop> desktop_;
  std::vector<KeySym> early_keys_;  // read by the window as it answered the pings of a burst
};

TEST_F(SpareKeys, AnAssignmentAnotherClientUndidIsMadeAgain) {
  ASSERT_EQ(send(typed(U"é")), 2u);
  KeyCode assigned = 0;
  {
    XSync(reader_->display(), False);
    XEvent event;
    XPeekIfEvent(reader_->display(), &event, [](Display*, XEvent* e, XPointer) -> Bool { return e->type == KeyPress; },
                 nullptr);
    assigned = KeyCode(event.xkey.keycode);
  }
  // Another client (xdotool, another desktop of ours) puts the code back to no symbol.
  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(reader_->display(), assigned, 2, none, 1);
  XSync(reader_->display(), False);
  ASSERT_EQ(send(typed(U"éx")), 4u);
  // The first key was lost to the other client's change; the second one is not.
  EXPECT_EQ(close_desktop(), (std::vector<KeySym>{NoSymbol, XK_eacute, XK_x}));
}

TEST_F(SpareKeys, TheAssignmentsLastUntilTheWindowHasReadItsKeys) {
  ASSERT_EQ(send(typed(U"héllo wörld")), 22u);
  EXPECT_EQ(close_desktop(),
            (std::vector<KeySym>{XK_h, XK_eacute, XK_l, XK_l, XK_o, XK_space, XK_w, XK_odiaeresis, XK_r, XK_l, XK_d}));
}

TEST_F(SpareKeys, AWindowThatGoesBeforeItAnswersIsWaitedForNoLonger) {
  ASSERT_EQ(send(typed(U"é")), 2u);
  std::atomic<bool> closed{false};
  std::thread closing([&] {
    desktop_.reset();
    closed = true;
  });
  EXPECT_TRUE(test::eventually([&] { return reader_->ping_waiting(); })) << "the desktop pinged before it let go";
  XDestroyWindow(reader_->display(), reader_->window());
  XSync(reader_->display(), False);
  EXPECT_TRUE(test::eventually([&] { return closed.load(); })) << "the desktop still waits for a window that went";
  if (!closed.load()) (void)reader_->read_keys();  // the answer lets it go
  closing.join();
}

}  // namespace
}  // namespace tavrin::platform::x11
