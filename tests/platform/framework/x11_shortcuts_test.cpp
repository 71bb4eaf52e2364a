// The X back end of the global shortcuts against a real X server: Xvfb on a display number it picks
// itself, keys sent with xdotool.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/framework/plugins.hpp"
#include "platform/framework/harness.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/xvfb.hpp"

namespace tavrin::platform::framework::testing {
namespace {

// What the back end delivered, in order.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::pair<std::string, ShortcutState>> seen;

  ShortcutBackend::Delivery sink() {
    return [this](const Shortcut& s, ShortcutState state) {
      std::lock_guard lock(mutex);
      seen.emplace_back(s.to_string(), state);
      cv.notify_all();
    };
  }
  std::optional<std::pair<std::string, ShortcutState>> next() {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, test::kEventuallyLimit, [&] { return !seen.empty(); })) return std::nullopt;
    auto first = seen.front();
    seen.pop_front();
    return first;
  }
};

class X11Shortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
    server_ = std::make_unique<test::Xvfb>();
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
  }
  void press(const std::string& keys) { EXPECT_TRUE(server_->key(keys)) << keys; }
  std::unique_ptr<test::Xvfb> server_;
};

using Seen = std::optional<std::pair<std::string, ShortcutState>>;

// Whether this process still has the back end's thread, from /proc.
bool shortcut_thread_running() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == "x11-shortcuts") return true;
  }
  return false;
}

TEST_F(X11Shortcuts, AGrabbedEscapeArrivesAsPressAndReleaseAndOnlyWithoutModifiers) {
  auto backend = x11_shortcut_backend(server_->display());
  ASSERT_TRUE(backend) << backend.error().what();
  Deliveries deliveries;
  (*backend)->set_delivery(deliveries.sink());
  ASSERT_TRUE((*backend)->grab(*Shortcut::parse("Escape")));
  ASSERT_TRUE((*backend)->grab(*Shortcut::parse("F5")));

  press("Escape");
  EXPECT_EQ(deliveries.next(), (Seen{{"Escape", ShortcutState::Pressed}}));
  EXPECT_EQ(deliveries.next(), (Seen{{"Escape", ShortcutState::Released}}));

  // Shift+Escape is not the shortcut: the next thing to arrive is the F5 sent after it.
  press("shift+Escape");
  press("F5");
  EXPECT_EQ(deliveries.next(), (Seen{{"F5", ShortcutState::Pressed}}));

  // Released keys reach nobody.
  ASSERT_TRUE((*backend)->ungrab(*Shortcut::parse("Escape")));
  EXPECT_FALSE((*backend)->ungrab(*Shortcut::parse("Escape")));
  press("Escape");
  press("F5");
  EXPECT_EQ(deliveries.next(), (Seen{{"F5", ShortcutState::Released}}));
  EXPECT_EQ(deliveries.next(), (Seen{{"F5", ShortcutState::Pressed}}));
}

// The stop keys must work whatever layout the user has switched to: with a Russian layout in force a
// grabbed Escape and Ctrl+Alt+I still arrive.
TEST_F(X11Shortcuts, ShortcutsArriveUnderANonLatinLayout) {
  const auto setxkbmap = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "setxkbmap");
    return test::run_program("/usr/bin/env", args, {{"DISPLAY", server_->display()}}).status == 0;
  };
  ASSERT_TRUE(setxkbmap({"-layout", "us,ru", "-option", "grp:caps_toggle"}));
  auto backend = x11_shortcut_backend(server_->display());
  ASSERT_TRUE(backend) << backend.error().what();
  Deliveries deliveries;
  (*backend)->set_delivery(deliveries.sink());
  ASSERT_TRUE((*backend)->grab(*Shortcut::parse("Escape")));
  ASSERT_TRUE((*backend)->grab(*Shortcut::parse("Ctrl+Alt+I")));
  press("ISO_Next_Group");
  press("Escape");
  EXPECT_EQ(deliveries.next(), (Seen{{"Escape", ShortcutState::Pressed}}));
  EXPECT_EQ(deliveries.next(), (Seen{{"Escape", ShortcutState::Released}}));
  press("ctrl+alt+i");
  EXPECT_EQ(deliveries.next(), (Seen{{"Ctrl+Alt+I", ShortcutState::Pressed}}));
}

TEST_F(X11Shortcuts, AKeyAnotherProgramHoldsCannotBeRegistered) {
  auto holder = x11_shortcut_backend(server_->display());
  auto ours = x11_shortcut_backend(server_->display());
  ASSERT_TRUE(holder && ours);
  ASSERT_TRUE((*holder)->grab(*Shortcut::parse("Escape")));
  Status refused = (*ours)->grab(*Shortcut::parse("Escape"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().what().find("could not grab Escape"), std::string::npos) << refused.error().what();
}

TEST_F(X11Shortcuts, TheFrameworkHandlerSeesTheUsersKeysOnTheMainThread) {
  auto backend = x11_shortcut_backend(server_->display());
  ASSERT_TRUE(backend);
  Deliveries handled;
  std::atomic<bool> on_main{true};
  AppBuilder builder(main_window_config());
  builder.bridge(false).plugin(global_shortcut_plugin(
      [&](const AppHandle& app, const Shortcut& s, ShortcutState state) {
        if (!app.on_main_thread()) on_main = false;
        handled.sink()(s, state);
      },
      *backend));
  auto app = std::move(builder).build();
  ASSERT_TRUE(app) << app.error().what();
  RunningApp running(std::move(*app));
  auto shortcuts = running.handle().state<GlobalShortcuts>();
  ASSERT_TRUE(shortcuts->register_shortcut("Escape"));
  // The X server refuses a second client's grab; the framework keeps its books straight.
  auto other = x11_shortcut_backend(server_->display());
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->grab(*Shortcut::parse("Escape")));

  press("Escape");
  EXPECT_EQ(handled.next(), (Seen{{"Escape", ShortcutState::Pressed}}));
  EXPECT_EQ(handled.next(), (Seen{{"Escape", ShortcutState::Released}}));
  EXPECT_TRUE(on_main);
  ASSERT_TRUE(shortcuts->unregister("Escape"));
  EXPECT_FALSE(shortcuts->is_registered("Escape"));
}

TEST_F(X11Shortcuts, AServerStartedAgainOnTheDisplayGetsTheShortcutsBack) {
  auto backend = x11_shortcut_backend(server_->display());
  ASSERT_TRUE(backend) << backend.error().what();
  Deliveries deliveries;
  (*backend)->set_delivery(deliveries.sink());
  ASSERT_TRUE((*backend)->grab(*Shortcut::parse("Escape")));
  ASSERT_TRUE((*backend)->grab(*Shortcut::parse("F5")));
  const std::string display = server_->display();
  const test::DisplayClaim::Places same{.first = std::stoi(display.substr(1)), .end = std::stoi(display.substr(1)) + 1};

  server_->kill();
  ASSERT_TRUE(test::eventually([] { return !shortcut_thread_running(); }));
  // With nothing on the display a grab says why, and a release has nothing left to release.
  Status refused = (*backend)->grab(*Shortcut::parse("F6"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "cannot open X display " + display);
  EXPECT_TRUE((*backend)->ungrab(*Shortcut::parse("F5")));

  server_ = std::make_unique<test::Xvfb>("640x480x24", same);
  ASSERT_EQ(server_->display(), display) << "Xvfb did not start again on the same display";
  // The next request opens the display again; Escape, held through the loss, is grabbed there again.
  ASSERT_TRUE((*backend)->grab(*Shortcut::parse("F6")));
  press("F5");
  press("Escape");
  EXPECT_EQ(deliveries.next(), (Seen{{"Escape", ShortcutState::Pressed}}));
  EXPECT_EQ(deliveries.next(), (Seen{{"Escape", ShortcutState::Released}}));
  press("F6");
  EXPECT_EQ(deliveries.next(), (Seen{{"F6", ShortcutState::Pressed}}));
  EXPECT_EQ(deliveries.next(), (Seen{{"F6", ShortcutState::Released}}));
  ASSERT_TRUE((*backend)->ungrab(*Shortcut::parse("Escape")));
  EXPECT_FALSE((*backend)->ungrab(*Shortcut::parse("F5")));
}

}  // namespace
}  // namespace tavrin::platform::framework::testing
