// The connections Tavrin opens to an X server and the traps for their errors, on an Xvfb of the test's
// own: a failed request reaches the trap set for it and no other, nested or on another connection or
// thread, and one with no trap set is dropped instead of ending the process.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "platform/x11/display/x_display.hpp"
#include "support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#undef Status

namespace tavrin::platform::x11 {
namespace {

// In the id range of the last client the server can take, which a fresh server has not handed out.
constexpr ::Window kNoWindow = 0x1FE00001;
constexpr Atom kNoAtom = 0x7FFFFFF;

bool bad_window_request(Display* display) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, kNoWindow, &attributes) == 0;
}

void bad_atom_request(Display* display) {
  if (char* name = XGetAtomName(display, kNoAtom)) XFree(name);
}

class XDisplays : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
    server_.emplace();
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
  }
  std::unique_ptr<XDisplay> open() {
    auto display = open_x_display(server_->display(), "test");
    EXPECT_TRUE(display) << display.error().what();
    return display ? std::move(*display) : nullptr;
  }
  std::optional<test::Xvfb> server_;
};

TEST_F(XDisplays, AFailedRequestReachesTheTrapSetForItAndNoOther) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  Display* a = first->get();
  Display* b = second->get();

  // Two connections on one thread.
  {
    XErrorTrap on_a(a);
    XErrorTrap on_b(b);
    EXPECT_TRUE(bad_window_request(a));
    EXPECT_FALSE(on_b.failed());
    EXPECT_TRUE(on_a.failed());
    EXPECT_EQ(on_a.error_code(), BadWindow);
    EXPECT_NE(on_a.error_text().find("BadWindow"), std::string::npos) << on_a.error_text();
    EXPECT_FALSE(on_a.failed()) << "each look reports what failed since the last";
  }

  // Nested on one connection: the outer trap keeps its own error and sees none of the inner one's, even
  // one the inner trap never looked at.
  {
    XErrorTrap outer(a);
    bad_window_request(a);
    {
      XErrorTrap inner(a);
      bad_atom_request(a);
      EXPECT_TRUE(inner.failed());
      EXPECT_EQ(inner.error_code(), BadAtom);
    }
    {
      XErrorTrap unread(a);
      XDeleteProperty(a, DefaultRootWindow(a), kNoAtom);  // no reply: its error comes after a round trip
    }
    EXPECT_TRUE(outer.failed());
    EXPECT_EQ(outer.error_code(), BadWindow);
    EXPECT_FALSE(outer.failed());
  }

  // With no trap set, a failure is dropped: the process goes on, and the next trap starts clean.
  XDeleteProperty(a, kNoWindow, XA_PRIMARY);
  XSync(a, False);
  XDeleteProperty(b, kNoWindow, XA_PRIMARY);
  XErrorTrap later(b);
  EXPECT_FALSE(later.failed());
}

TEST_F(XDisplays, ThreadsOnConnectionsOfTheirOwnSeeOnlyTheirOwnErrors) {
  auto failing = open();
  auto working = open();
  ASSERT_TRUE(failing && working);
  constexpr int kRounds = 200;
  int failures_seen = 0;
  int false_alarms = 0;
  std::thread bad([&] {
    for (int i = 0; i < kRounds; ++i) {
      XErrorTrap trap(failing->get());
      bad_window_request(failing->get());
      failures_seen += trap.failed() ? 1 : 0;
    }
  });
  std::thread good([&] {
    for (int i = 0; i < kRounds; ++i) {
      XErrorTrap trap(working->get());
      XNoOp(working->get());
      false_alarms += trap.failed() ? 1 : 0;
    }
  });
  bad.join();
  good.join();
  EXPECT_EQ(failures_seen, kRounds);
  EXPECT_EQ(false_alarms, 0);
}

// libXext keeps one record of the generic-event extension for every connection that uses any of its
// extensions, and frees it, unlocked, when the last such connection closes: two connections closing at
// once on different threads freed it twice.
TEST_F(XDisplays, ConnectionsOpenedAndClosedOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  std::barrier in_step(kThreads);
  std::vector<int> opened(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Xvfb turns away a connection now and then when several arrive at once.
        std::unique_ptr<XDisplay> connection;
        for (int attempt = 0; attempt < 50 && !connection; ++attempt) {
          if (auto display = open_x_display(server_->display(), "test")) connection = std::move(*display);
        }
        int event = 0, error = 0;
        if (connection && XShapeQueryExtension(connection->get(), &event, &error)) ++opened[t];
        in_step.arrive_and_wait();
        connection.reset();
        in_step.arrive_and_wait();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(opened, std::vector<int>(kThreads, kRounds));
}

TEST_F(XDisplays, ADisplayThatCannotBeOpenedSaysWhich) {
  auto display = open_x_display(":65000", "test");
  ASSERT_FALSE(display);
  EXPECT_EQ(display.error().what(), "cannot open X display :65000");
}

}  // namespace
}  // namespace tavrin::platform::x11
