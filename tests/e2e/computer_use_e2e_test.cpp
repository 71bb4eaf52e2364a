// The running program's computer use on an X server of the test's own: a session that drives the desktop
// through the broker brings up the frame and the banner, Escape pressed with xdotool stops every session
// and takes them down, the overlay commands answer over tavrin-bridge, and terminals, bare programs and
// scripts are never launched and terminals' windows never listed.
#include <signal.h>
#include <unistd.h>

#include <iostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "cua/broker.hpp"
#include "cua/broker_client.hpp"
#include "e2e/desktop_program.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/session_bus.hpp"
#include "support/tray_host.hpp"
#include "support/stored_session.hpp"
#include "support/xvfb.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavrin::test::eventually;

class DesktopComputerUse : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_NEED_PROGRAMS({"Xvfb", "xvfb"}, {"xdotool", "xdotool"}, {"xwininfo", "x11-utils"}, {"dbus-daemon", "dbus"});
    auto root = make_private_root("cua-e2e");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, "u1"));
    server_.emplace();
    ASSERT_FALSE(server_->display().empty());
    // The programs on this display get a session bus of the test's own, or they would start one that
    // stays behind.
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    bus_.emplace(root_ / "run");
    ASSERT_TRUE(bus_->ready()) << bus_->failure();
    // Stand-ins that leave a mark if they ever run: a poweroff on the program's PATH, a script without
    // an extension and a terminal emulator whose desktop entry gives it a harmless name.
    fs::create_directories(root_ / "bin");
    fs::create_directories(marks());
    for (const char* name : {"poweroff", "cleanup", "quietconsole"}) {
      ASSERT_TRUE(atomic_write_file(root_ / "bin" / name, "#!/bin/sh\ntouch " + (marks() / name).string() + "\n",
                                    {.mode = 0755}));
    }
    fs::create_directories(root_ / "data" / "applications");
    ASSERT_TRUE(atomic_write_file(root_ / "data" / "applications" / "quietconsole.desktop",
                                  "[Desktop Entry]\nType=Application\nName=Quiet Console\nExec=" +
                                      (root_ / "bin" / "quietconsole").string() +
                                      "\nCategories=System;TerminalEmulator;\n"));
    auto env = desktop_environment(root_, std::nullopt);
    env["DISPLAY"] = server_->display();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    env["PATH"] = (root_ / "bin").string() + ":" + env["PATH"];
    desktop_env_ = env;
    env["TAVRIN_API_BASE_URL"] = "https://127.0.0.1:9";
    env["TAVRIN_UPDATE_BASE"] = "https://127.0.0.1:9";
    auto child = start_desktop_program(root_, env, root_ / "desktop.err");
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
    const fs::path discovery = root_ / "data" / "Tavrin" / "profiles" / "u1" / "data" / "computer-use" / "broker.json";
    ASSERT_TRUE(eventually([&] { return cua::load_broker_config_at(discovery).has_value(); }));
    broker_ = *cua::load_broker_config_at(discovery);
  }

  void TearDown() override {
    apps_.clear();
    quit_desktop_program(root_, desktop_, std::chrono::seconds(60));
    if (HasFailure()) std::cerr << "desktop standard error:\n" << read_file(root_ / "desktop.err").value_or("") << "\n";
    server_.reset();
    bus_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // The answer without its request id.
  json bridge(const std::vector<std::string>& args) {
    json answer = bridge_answer(root_, args);
    answer.erase("id");
    return answer;
  }
  Result<json> call(const std::string& session, const std::string& tool, json arguments = json::object()) {
    return run_current_thread(cua::broker_call_with(broker_, session, tool, std::move(arguments)));
  }
  std::string window_tree() {
    return test::run_program("/usr/bin/env", {"xwininfo", "-root", "-tree"}, {{"DISPLAY", server_->display()}}).out;
  }
  bool overlays_shown() {
    const std::string tree = window_tree();
    return tree.find("\"Tavrin Screen Highlight\"") != std::string::npos &&
           tree.find("\"Tavrin in control") != std::string::npos;
  }

  fs::path marks() const { return root_ / "marks"; }
  // Starts a program of the user's on the test's display.
  bool start_app(const std::string& program) {
    platform::ProcessOptions options{.program = program, .env = desktop_env_};
    options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::Stdio::null;
    auto child = platform::spawn_process(options);
    if (child) apps_.push_back(std::move(*child));
    return child.has_value();
  }
  std::string root_property(const std::string& name) {
    return test::run_program("/usr/bin/env", {"xprop", "-root", name}, {{"DISPLAY", server_->display()}}).out;
  }

  fs::path root_;
  std::map<std::string, std::string> desktop_env_;
  std::vector<platform::ChildProcess> apps_;
  std::optional<test::Xvfb> server_;
  std::optional<test::SessionBus> bus_;
  std::optional<platform::ChildProcess> desktop_;
  cua::BrokerConfig broker_;
};

TEST_F(DesktopComputerUse, EscapeFromTheKeyboardStopsTheSessionsAndTakesTheOverlaysDown) {
  auto begun = call("turn", "__tavrin.begin_session", {{"generation", 1}});
  ASSERT_TRUE(begun) << begun.error().what();
  EXPECT_EQ(*begun, (json{{"started", true}}));
  // The listing takes the desktop and answers from the test's X server, which has no managed windows.
  const auto listed = call("turn", "computer.list_windows");
  ASSERT_TRUE(listed) << listed.error().what();
  EXPECT_EQ(*listed, (json{{"windows", json::array()}}));
  ASSERT_TRUE(eventually([&] { return overlays_shown(); })) << window_tree();
  EXPECT_TRUE(eventually([&] { return bridge({"--ui", "inspect"}).dump().find("computer-use-stop") != std::string::npos; }))
      << "the tray offers the stop";

  ASSERT_TRUE(server_->key("Escape"));
  ASSERT_TRUE(eventually([&] { return !call("turn", "computer.list_windows").has_value() &&
                                      call("turn", "computer.list_windows").error().what() == cua::kCancelText; }));
  EXPECT_TRUE(eventually([&] { return window_tree().find("TavrinCua") == std::string::npos; })) << window_tree();
  EXPECT_EQ(call("turn", "__tavrin.end_session", {{"generation", 1}}).value_or(json()), (json{{"ended", true}}));
}

// A tray host in the process: the test runs in a process of its own.
class DesktopComputerUseTray : public DesktopComputerUse {
 protected:
  void SetUp() override {
    TAVRIN_NEED_PROGRAMS({"Xvfb", "xvfb"}, {"xdotool", "xdotool"}, {"xwininfo", "x11-utils"}, {"dbus-daemon", "dbus"});
    if (test::TrayHost::in_own_process()) DesktopComputerUse::SetUp();
  }
};

TEST_F(DesktopComputerUseTray, StopComputerUseOnTheDesktopsTrayEndsTheSession) {
  if (!test::TrayHost::in_own_process()) return test::TrayHost::run_alone();
  test::TrayHost tray(bus_->address());
  ASSERT_TRUE(tray.ready()) << tray.failure();
  ASSERT_TRUE(tray.start_watcher());
  std::string item;
  ASSERT_TRUE(eventually([&] {
    auto items = tray.registered();
    if (!items.empty()) item = items.back();
    return !item.empty();
  }));
  ASSERT_TRUE(call("turn", "__tavrin.begin_session", {{"generation", 4}}));
  (void)call("turn", "computer.list_windows");
  ASSERT_TRUE(eventually([&] { return overlays_shown(); }));
  int stop = -1;
  ASSERT_TRUE(eventually([&] {
    auto layout = tray.layout(item);
    if (layout) stop = test::TrayHost::find_label(layout->at("layout"), "Stop Computer Use");
    return stop >= 0;
  })) << "the menu offers the stop while the agent uses the computer";
  ASSERT_TRUE(tray.click(item, stop));
  EXPECT_TRUE(eventually([&] {
    auto listed = call("turn", "computer.list_windows");
    return !listed && listed.error().what() == cua::kCancelText;
  }));
  EXPECT_TRUE(eventually([&] { return window_tree().find("TavrinCua") == std::string::npos; })) << window_tree();
  EXPECT_TRUE(eventually([&] {
    auto layout = tray.layout(item);
    return layout && test::TrayHost::find_label(layout->at("layout"), "Stop Computer Use") < 0;
  })) << "and the stop leaves the menu";
}

TEST_F(DesktopComputerUse, TheOverlayCommandsAnswerOverTheBridge) {
  struct Case {
    std::vector<std::string> args;
    json answer;
  } cases[] = {
      {{"start_computer_use_overlay", R"({"sessionId":"turn-1"})"}, json{{"ok", true}, {"result", nullptr}}},
      {{"finish_computer_use_overlay", R"({"sessionId":"turn-1"})"}, json{{"ok", true}, {"result", nullptr}}},
      {{"start_computer_use_overlay", R"({"sessionId":"   "})"},
       json{{"ok", false}, {"error", "invalid computer-use session id"}}},
      {{"finish_computer_use_overlay", R"({"sessionId":"a\tb"})"},
       json{{"ok", false}, {"error", "invalid computer-use session id"}}},
      {{"stop_computer_use_overlay"}, json{{"ok", true}, {"result", nullptr}}},
      {{"get_computer_use_policy"}, json{{"ok", true}, {"result", {{"version", 1}, {"enabled", true}}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(bridge(c.args), c.answer) << c.args.front();

  // The stop command ends a session that drives the desktop, as the tray's stop does.
  auto begun = call("turn", "__tavrin.begin_session", {{"generation", 2}});
  ASSERT_TRUE(begun) << begun.error().what();
  (void)call("turn", "computer.list_windows");
  ASSERT_TRUE(eventually([&] { return overlays_shown(); }));
  EXPECT_EQ(bridge({"stop_computer_use_overlay"}), (json{{"ok", true}, {"result", nullptr}}));
  EXPECT_EQ(call("turn", "computer.list_windows").error().what(), cua::kCancelText);
  EXPECT_TRUE(eventually([&] { return window_tree().find("TavrinCua") == std::string::npos; }));
}

TEST_F(DesktopComputerUse, TerminalsAndWhatIsNoApplicationAreRefusedAndTerminalWindowsStayUnlisted) {
  TAVRIN_NEED_PROGRAMS({"openbox", "openbox"}, {"xprop", "x11-utils"}, {"xterm", "xterm"}, {"uxterm", "xterm"},
                       {"lxterminal", "lxterminal"}, {"x-terminal-emulator", "xterm"}, {"mousepad", "mousepad"});
  ASSERT_TRUE(call("turn", "__tavrin.begin_session", {{"generation", 3}}));
  const auto refusal = [&](const std::string& app) {
    auto answer = call("turn", "computer.launch", {{"app", app}});
    return answer ? "launched: " + answer->dump() : answer.error().what();
  };
  const auto protected_text = [](const std::string& label) {
    return "Computer Use cannot control " + label + ": this application is protected by Tavrin's Computer Use policy";
  };
  struct Case {
    std::string app;
    std::string refusal;
  } cases[] = {
      {"xterm", protected_text("xterm")},
      {"uxterm", protected_text("uxterm")},
      {"lxterminal", protected_text("lxterminal")},
      {"x-terminal-emulator", protected_text("x-terminal-emulator")},
      {"Quiet Console", protected_text("Quiet Console")},
      {"poweroff", "agent error: could not launch 'poweroff' (not a runnable command or path)"},
      {(root_ / "bin" / "cleanup").string(), "computer.launch does not accept scripts, shortcuts, or installers"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.app), c.refusal) << c.app;
  EXPECT_TRUE(fs::is_empty(marks())) << "a refused launch ran";

  // The user's own terminals on a managed desktop: the agent's listing leaves them all out.
  ASSERT_TRUE(start_app("openbox"));
  ASSERT_TRUE(eventually([&] { return root_property("_NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }));
  for (const char* program : {"xterm", "uxterm", "lxterminal", "x-terminal-emulator"}) ASSERT_TRUE(start_app(program));
  const auto terminal_windows = [&] {
    const std::string clients = root_property("_NET_CLIENT_LIST");
    int count = 0;
    for (std::size_t at = clients.find("0x"); at != std::string::npos; at = clients.find("0x", at + 2)) {
      const std::string id = clients.substr(at, clients.find_first_of(", \n", at) - at);
      const std::string klass =
          test::run_program("/usr/bin/env", {"xprop", "-id", id, "WM_CLASS"}, {{"DISPLAY", server_->display()}}).out;
      for (const char* terminal : {"\"XTerm\"", "\"UXTerm\"", "\"Lxterminal\""}) count += klass.find(terminal) != std::string::npos;
    }
    return count;
  };
  ASSERT_TRUE(eventually([&] { return terminal_windows() == 4; })) << root_property("_NET_CLIENT_LIST");
  // An editor beside them shows that the listing sees the desktop.
  ASSERT_TRUE(start_app("mousepad"));
  json listed;
  ASSERT_TRUE(eventually([&] {
    listed = call("turn", "computer.list_windows").value_or(json());
    return listed.dump().find("Mousepad") != std::string::npos;
  })) << listed.dump();
  ASSERT_EQ(listed["windows"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["windows"][0]["app"], "Mousepad");
  EXPECT_EQ(call("turn", "__tavrin.end_session", {{"generation", 3}}).value_or(json()), (json{{"ended", true}}));
}

}  // namespace
}  // namespace tavrin::e2e
