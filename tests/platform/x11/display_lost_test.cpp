// The X server going away while connections to it are open: the process goes on, each connection says
// so in one log line, and what owns a connection ends its X work and answers with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/runtime.hpp"
#include "platform/framework/plugins.hpp"
#include "platform/x11/display/x_display.hpp"
#include "platform/x11/record_tap.hpp"
#include "platform/x11/screen_frames.hpp"
#include "platform/x11/x11_clipboard.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/record_context_leak_suppression.hpp"
#include "support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>
#undef Status

namespace tavrin::platform::x11 {
namespace {

// This process's threads of that name, from /proc.
int threads_named(const std::string& name) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// What the terminal (standard error) would get.
class TerminalCapture : public test::LogCapture {
 public:
  bool is_console() const override { return true; }
};

class LostDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
    server_.emplace();
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {log_, terminal_}}));
  }
  void TearDown() override { shutdown_logging(); }

  // The loss lines, sorted.
  std::vector<std::string> lost_lines() {
    std::vector<std::string> lines;
    for (const std::string& line : log_->lines()) {
      if (line.find("lost the X display") != std::string::npos) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::string line_for(const std::string& user) {
    return "[x11] lost the X display " + server_->display() + " (" + user + ")";
  }

  std::optional<test::Xvfb> server_;
  std::shared_ptr<test::LogCapture> log_ = std::make_shared<test::LogCapture>();
  std::shared_ptr<TerminalCapture> terminal_ = std::make_shared<TerminalCapture>();
};

TEST_F(LostDisplay, EachConnectionIsMarkedLostOnceAndFailsEveryRequestAfter) {
  auto first = open_x_display(server_->display(), "first user");
  auto second = open_x_display(server_->display(), "second user");
  ASSERT_TRUE(first && second);
  const std::string name = server_->display();
  server_->kill();

  // The first's loss is found on a thread of its own, which must leave the connection usable by others.
  std::thread([&] { XSync((*first)->get(), False); }).join();
  XSync((*second)->get(), False);
  for (auto* connection : {&*first, &*second}) {
    Display* display = (*connection)->get();
    ASSERT_TRUE((*connection)->lost());
    // Requests after the loss return at once, and a trap reports the loss rather than success.
    XSync(display, False);
    XErrorTrap trap(display);
    XNoOp(display);
    EXPECT_TRUE(trap.failed());
    EXPECT_EQ(trap.error_code(), 0);
    EXPECT_EQ(trap.error_text(), kDisplayLostText);
  }
  EXPECT_EQ(lost_lines(), (std::vector<std::string>{line_for("first user"), line_for("second user")}));
  // The terminal hears of the display's loss once, from the connection that found it first.
  EXPECT_EQ(terminal_->lines(), (std::vector<std::string>{line_for("first user")}));

  first->reset();
  second->reset();
  auto again = open_x_display(name, "third user");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), "cannot open X display " + name);
}

// Requests after the loss return at once however many come, past the point where Xlib's buffer, which
// sends nothing any more, would be full; also after a loss that XCB found first, while it held the socket
// (the keyboard map is read through XCB), when Xlib keeps no room in its buffer at all.
TEST_F(LostDisplay, AnyNumberOfRequestsAfterTheLossReturnAtOnce) {
  for (const bool found_by_xcb : {false, true}) {
    SCOPED_TRACE(found_by_xcb ? "found by XCB" : "found by Xlib");
    if (found_by_xcb) {
      server_.reset();
      server_.emplace();
      ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
    }
    const std::string user = found_by_xcb ? "xcb user" : "xlib user";
    auto connection = open_x_display(server_->display(), user);
    ASSERT_TRUE(connection);
    Display* display = (*connection)->get();
    xcb_connection_t* xcb = XGetXCBConnection(display);
    if (found_by_xcb) {
      xcb_no_operation(xcb);
      ASSERT_GT(xcb_flush(xcb), 0);
    }
    server_->kill();
    if (found_by_xcb) {
      std::free(xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));
      ASSERT_NE(xcb_connection_has_error(xcb), 0);
    }
    const Window root = DefaultRootWindow(display);
    int failed = 0;
    for (int i = 0; i < 2000; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      failed += XGetWindowProperty(display, root, XA_WM_NAME, 0, 1, False, AnyPropertyType, &type, &format, &items,
                                   &after, &data) != Success;
      if (data != nullptr) XFree(data);
    }
    EXPECT_EQ(failed, 2000);
    EXPECT_TRUE((*connection)->lost());
    const std::vector<std::string> lines = lost_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), line_for(user)), lines.end());
  }
}

TEST_F(LostDisplay, OwnersEndTheirXWorkAndAnswerWithTheReason) {
  auto clipboard = X11Clipboard::open(server_->display(), {});
  ASSERT_TRUE(clipboard) << clipboard.error().what();
  auto shortcuts = framework::x11_shortcut_backend(server_->display());
  ASSERT_TRUE(shortcuts) << shortcuts.error().what();
  ASSERT_TRUE((*shortcuts)->grab(*framework::Shortcut::parse("Escape")));
  auto tap = XRecordTap::open({.display = server_->display()});
  ASSERT_TRUE(tap) << tap.error().what();
  X11DesktopOptions options;
  options.display = server_->display();
  options.accessibility_buses = atspi::AtspiBuses{};
  auto desktop = open_x11_desktop(std::move(options));
  ASSERT_TRUE(desktop) << desktop.error().what();
  ASSERT_TRUE((*desktop)->list_windows());
  auto screen = X11ScreenFrames::open(server_->display());
  ASSERT_TRUE(screen) << screen.error().what();
  ASSERT_TRUE((*screen)->grab_primary_monitor());
  ASSERT_TRUE(run_current_thread((*clipboard)->write("kept")));
  EXPECT_EQ(threads_named("cua-clipboard"), 2);  // ours and the desktop's
  EXPECT_EQ(threads_named("x11-shortcuts"), 1);

  server_->kill();

  // The threads reading the connections end by themselves, while their owners are still there.
  EXPECT_TRUE(test::eventually([] { return threads_named("cua-clipboard") == 0 && threads_named("x11-shortcuts") == 0; }));
  EXPECT_TRUE((*tap)->poll().empty());
  EXPECT_TRUE((*tap)->lost());

  auto windows = (*desktop)->list_windows();
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().what(), kDisplayLostText);
  auto picture = (*desktop)->capture_window(1);
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error().what(), kDisplayLostText);
  auto grab = (*screen)->grab_primary_monitor();
  ASSERT_FALSE(grab);
  EXPECT_EQ(grab.error().what(), kDisplayLostText);
  auto read = run_current_thread((*desktop)->read_clipboard());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().what(), "could not read clipboard: the X display was lost");
  auto written = run_current_thread((*clipboard)->write("gone"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().what(), "could not write clipboard: the X display was lost");
  EXPECT_FALSE((*shortcuts)->grab(*framework::Shortcut::parse("F5")));

  EXPECT_EQ(lost_lines(), (std::vector<std::string>{line_for("clipboard owner"), line_for("clipboard owner"),
                                                    line_for("computer use"), line_for("global shortcuts"),
                                                    line_for("recorder input tap"), line_for("recorder input tap"),
                                                    line_for("screen capture")}));
  // Letting them go closes the lost connections without a word more.
  shortcuts->reset();
  clipboard->reset();
  tap->reset();
  desktop->reset();
  screen->reset();
  EXPECT_EQ(lost_lines().size(), 7u);
}

}  // namespace
}  // namespace tavrin::platform::x11
