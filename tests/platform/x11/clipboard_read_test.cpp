// Reading another client's clipboard text: the owner's answer is decoded by the type it was written
// with, whatever target it was asked for.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/runtime.hpp"
#include "platform/x11/x11_clipboard.hpp"
#include "support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace tavrin::platform::x11 {
namespace {

// What the owner writes for a request: the bytes and the property type, or nothing (a refusal).
struct Answer {
  bool refuse = false;
  std::string bytes;
  bool latin1 = false;  // typed STRING, else UTF8_STRING
};

// A bare owner of the CLIPBOARD selection on a connection and thread of its own, answering every request
// through `answer` (given whether the request was for UTF8_STRING).
class BareOwner {
 public:
  BareOwner(const std::string& display, std::function<Answer(bool utf8_asked)> answer)
      : display_(XOpenDisplay(display.c_str())), answer_(std::move(answer)) {
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XSync(display_, False);
    owning_ = XGetSelectionOwner(display_, clipboard_) == window_;
    thread_ = std::thread([this] { serve(); });
  }
  ~BareOwner() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool owning() const { return owning_; }

 private:
  void serve() {
    while (!stop_.load()) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = request.property;
        const Answer answer = answer_(request.target == utf8_);
        if (answer.refuse) {
          reply.property = None;
        } else {
          XChangeProperty(display_, request.requestor, request.property, answer.latin1 ? XA_STRING : utf8_, 8,
                          PropModeReplace, reinterpret_cast<const unsigned char*>(answer.bytes.data()),
                          static_cast<int>(answer.bytes.size()));
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
      }
      pollfd fd{.fd = ConnectionNumber(display_), .events = POLLIN, .revents = 0};
      (void)::poll(&fd, 1, 20);
    }
  }

  Display* display_;
  std::function<Answer(bool)> answer_;
  ::Window window_ = 0;
  Atom clipboard_ = 0;
  Atom utf8_ = 0;
  bool owning_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ClipboardRead, TheOwnersTextIsDecodedByTheTypeItWasWrittenWith) {
  if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
  test::Xvfb server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  struct Case {
    const char* name;
    std::function<Answer(bool)> answer;
  };
  const Case cases[] = {
      // An older owner that writes Latin-1 whatever it is asked for.
      {"latin-1 for a UTF-8 request", [](bool) { return Answer{false, "caf\xE9", true}; }},
      // One that refuses UTF8_STRING, yet answers STRING with UTF-8 and says so.
      {"UTF-8 for a STRING request",
       [](bool utf8_asked) { return utf8_asked ? Answer{true, "", false} : Answer{false, "caf\xC3\xA9", false}; }},
      {"UTF-8 as asked", [](bool) { return Answer{false, "caf\xC3\xA9", false}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BareOwner owner(server.display(), c.answer);
    ASSERT_TRUE(owner.owning());
    auto clipboard = X11Clipboard::open(server.display(), {});
    ASSERT_TRUE(clipboard) << clipboard.error().what();
    Result<std::string> read = run_current_thread((*clipboard)->read());
    ASSERT_TRUE(read) << read.error().what();
    EXPECT_EQ(*read, "caf\xC3\xA9");
  }
}

}  // namespace
}  // namespace tavrin::platform::x11
