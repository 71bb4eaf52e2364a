// The workflow record and replay processes beside the running program, as a user meets them: the tray's
// Stop Recording and Stop Replay entries appear while a session process runs and stop it, and the
// interface's stop_replay reaches a tool-started replay in another process by its run id.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "cua/computer/live_desktop.hpp"
#include "e2e/desktop_program.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_search.hpp"
#include "platform/file_lock.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/xvfb.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;

class DesktopWorkflowSessions : public SignedInDesktopTest {
 protected:
  DesktopWorkflowSessions() : SignedInDesktopTest("modes-e2e") {}

  // A session process of the program for the signed-in account, its agent's model on the fake.
  // `display` is the X display the session may use, when it needs one.
  // `session`: a desktop session's variables (its display and buses), when it needs the whole desktop.
  platform::ChildProcess start_session(const std::vector<std::string>& args, const std::string& display = "",
                                       const std::map<std::string, std::string>& session = {}) {
    std::map<std::string, std::string> env = env_;
    if (!display.empty()) env["DISPLAY"] = display;
    for (const auto& [name, value] : session) env[name] = value;
    env["TAVRIN_PROFILE_KEY"] = kAccount;
    env["TAVRIN_ROUTER_CA"] = model_.certificate_pem();
    env["TAVRIN_HELPER_KEY"] = "helper-key";
    env["TAVRIN_ROUTING_PORT"] = std::to_string(model_.port());
    platform::ProcessOptions options{.program = test::built_program("Tavrin"), .args = args, .env = env};
    options.stdout_mode = platform::Stdio::pipe;
    options.stdin_mode = platform::Stdio::null;
    auto child = platform::spawn_process(options);
    EXPECT_TRUE(child) << child.error().what();
    return std::move(*child);
  }
  std::vector<std::string> lines(platform::ChildProcess& child) {
    std::vector<std::string> out;
    std::string pending;
    for (;;) {
      auto line = test::read_line(child.stdout_pipe().get(), pending);
      if (!line) return out;
      out.push_back(*line);
    }
  }
  // Clicks the tray item once the menu offers it (the tray looks at the session files every second).
  bool click_when_offered(const std::string& item) {
    return eventually([&] { return bridge({"--ui", "tray-menu", item}).value("ok", false); });
  }

  test::FakeHttpServer model_{{.tls = true}};
};

TEST_F(DesktopWorkflowSessions, TheTrayStopsARecordingAndAReplayThatRunInTheirOwnProcesses) {
  if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
  using cua::computer::testing::LiveDesktop;
  if (auto why = LiveDesktop::missing()) TAVRIN_PEER_MISSING(*why);
  // A recording reads the desktop's accessibility: it runs on a desktop of its own. Nothing is recorded
  // here, so the synthesis asks no model and names the workflow "workflow".
  LiveDesktop desktop(LiveDesktop::Variables::programs_only);
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  std::map<std::string, std::string> session;
  desktop.add_session_to(session);
  platform::ChildProcess recording = start_session({"--cua-record"}, "", session);
  ASSERT_TRUE(click_when_offered("record-stop")) << "Stop Recording appears while the recording runs";
  const auto recorded = lines(recording);
  EXPECT_EQ(recording.wait(), 0u);
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.back(), "@@TAVRIN_DONE@@");
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), "@@TAVRIN_WORKFLOW_NAME@@ workflow"), recorded.end());
  EXPECT_TRUE(fs::exists(profile() / "skills" / "workflow" / ".tavrin" / "workflow.json"));
  EXPECT_TRUE(eventually([&] { return !bridge({"--ui", "tray-menu", "record-stop"}).value("ok", false); }))
      << "the entry goes with the recording";
  // A saved workflow with only its step listing, which the automation agent replays, for the replay below.
  fs::create_directories(profile() / "skills" / "open-editor" / ".tavrin");
  std::ofstream(profile() / "skills" / "open-editor" / ".tavrin" / "workflow.json")
      << R"({"name":"open-editor","recordedAt":""})";
  std::ofstream(profile() / "skills" / "open-editor" / ".tavrin" / "steps.txt")
      << "Workflow: open-editor\nRecorded at 2026-01-01 00:00:00\n\n1. Open Mousepad";

  // The replay's agent waits on a model answer that never comes; the tray's stop ends it. A replay first
  // checks that there is a screen to use: it gets an X server of its own.
  test::Xvfb screen;
  ASSERT_FALSE(screen.display().empty()) << "Xvfb did not start";
  auto gate = std::make_shared<test::FakeGate>();
  const std::string held = test::completion_reply(test::tool_call_message("done", json{{"summary", "late"}}));
  model_.on("POST", "/internal/completion/cua",
            {.chunks = {held.substr(0, 1), held.substr(1)}, .hold_after_first_chunk = gate});
  platform::ChildProcess replaying = start_session({"--cua-replay", "open-editor"}, screen.display());
  ASSERT_TRUE(click_when_offered("replay-stop")) << "Stop Replay appears while the replay runs";
  EXPECT_EQ(lines(replaying), (std::vector<std::string>{"Running — pick Stop Replay from the Tavrin tray icon to stop",
                                                        "@@TAVRIN_STOPPED@@"}));
  EXPECT_EQ(replaying.wait(), 0u);
  gate->open();
}

TEST_F(DesktopWorkflowSessions, StopReplayReachesTheLeaseHoldersRunOnly) {
  const fs::path ipc = profile() / "cache" / "ipc";
  fs::create_directories(ipc);
  // What a tool-started replay in another process holds: the lease lock and its run's id.
  auto lease = platform::FileLock::try_acquire(ipc / "automation-replay.lock");
  ASSERT_TRUE(lease && lease->has_value());
  std::ofstream(ipc / "automation-replay.run") << "41";

  auto answered_null = [&](const std::string& args) {
    const json answer = bridge({"stop_replay", args});
    return answer.value("ok", false) && answer.contains("result") && answer["result"].is_null();
  };
  EXPECT_TRUE(answered_null(R"({"runId": 42})"));
  EXPECT_FALSE(fs::exists(ipc / "automation-replay-42.stop"));
  EXPECT_TRUE(answered_null(R"({"runId": 41})"));
  EXPECT_EQ(read_file(ipc / "automation-replay-41.stop").value_or(""), "stop");
  EXPECT_TRUE(answered_null("{}"));
  EXPECT_EQ(bridge({"stop_replay", R"({"runId": "41"})"}).value("ok", true), false) << "a run id is a number";
}


// The interface's own tool calls (invoke_tool, for an artifact granted the tool) reach the same workflow
// tools as the agent's: the running program lists a saved workflow and deletes it with its automation.
TEST_F(DesktopWorkflowSessions, TheInterfacesToolCallsListAndDeleteASavedWorkflow) {
  const fs::path saved = profile() / "skills" / "tidy-desk" / ".tavrin";
  fs::create_directories(saved);
  std::ofstream(saved / "steps.txt") << "Workflow: tidy-desk\n";
  std::ofstream(saved / "workflow.json") << R"({"name": "tidy-desk", "displayTitle": "Tidy the desk", "steps": []})";
  const std::string key = "thread-1::artifact-1";
  auto invoke = [&](const std::string& tool, const json& arguments) {
    EXPECT_TRUE(bridge({"grant_artifact_capability", json{{"artifactKey", key}, {"method", tool}}.dump()}).value("ok", false));
    return bridge({"invoke_tool", json{{"name", tool}, {"arguments", arguments}, {"artifactKey", key}}.dump()});
  };
  const json listed = invoke("cua.list_workflows", json::object());
  ASSERT_TRUE(listed.value("ok", false)) << listed.dump();
  EXPECT_EQ(listed["result"], json({{"items", json::array({json{{"stem", "tidy-desk"}, {"title", "Tidy the desk"}}})},
                                    {"workflows", json::array({"tidy-desk"})}}));
  const json deleted = invoke("cua.delete_workflow", json{{"name", "tidy-desk"}});
  ASSERT_TRUE(deleted.value("ok", false)) << deleted.dump();
  EXPECT_EQ(deleted["result"], json({{"status", "deleted"}}));
  EXPECT_FALSE(fs::exists(profile() / "skills" / "tidy-desk"));
  const json missing = invoke("cua.delete_workflow", json::object());
  EXPECT_EQ(missing.value("ok", true), false) << missing.dump();
}

}  // namespace
}  // namespace tavrin::e2e
