// The running program's computer use on an X server of the test's own: a session that drives the desktop
// through the broker brings up the frame and the banner, Escape pressed with xdotool stops every session
// and takes them down, and the overlay commands answer over tavrin-bridge.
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
#include "support/run_program.hpp"
#include "support/stored_session.hpp"
#include "support/xvfb.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavrin::test::eventually;

bool on_path(const std::string& program) {
  return test::run_program("/bin/sh", {"-c", "command -v " + program}).status == 0;
}

class DesktopComputerUse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::Xvfb::available() || !on_path("xwininfo")) GTEST_SKIP() << "Xvfb, xdotool and xwininfo are needed";
    auto root = make_private_root("cua-e2e");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, "u1"));
    server_.emplace();
    ASSERT_FALSE(server_->display().empty());
    auto env = desktop_environment(root_, std::nullopt);
    env["DISPLAY"] = server_->display();
    env["TAVRIN_API_BASE_URL"] = "https://127.0.0.1:9";
    env["TAVRIN_UPDATE_BASE"] = "https://127.0.0.1:9";
    auto child = start_desktop_program(root_, env, root_ / "desktop.err");
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
    const fs::path discovery = root_ / "data" / "Tavrin" / "profiles" / "u1" / "data" / "computer-use" / "broker.json";
    ASSERT_TRUE(eventually([&] { return cua::read_broker_config_at(discovery).has_value(); }));
    broker_ = *cua::read_broker_config_at(discovery);
  }

  void TearDown() override {
    quit_desktop_program(root_, desktop_, std::chrono::seconds(60));
    if (HasFailure()) std::cerr << "desktop standard error:\n" << read_file(root_ / "desktop.err").value_or("") << "\n";
    server_.reset();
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

  fs::path root_;
  std::optional<test::Xvfb> server_;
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

}  // namespace
}  // namespace tavrin::e2e
