// The workflow library driven over tavrin-bridge in the running program: the listings, copies and
// titles, a replay recorded as a run of the workflow's automation (refused here: the program has no
// screen), the replay snapshots, the tray's replay with its notifications, and deletion with the
// automation.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/stored_session.hpp"
#include "support/xvfb.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class WorkflowLibrary : public SignedInDesktopTest {
 protected:
  WorkflowLibrary() : SignedInDesktopTest("workflow-library-e2e", {{"DISPLAY", ""}}) {}

  void save(const std::string& name, const std::optional<std::string>& workflow) {
    const fs::path marks = profile() / "skills" / name / ".tavrin";
    fs::create_directories(marks);
    std::ofstream(marks / "steps.txt") << "Workflow: " << name << "\nRecorded at 2026-01-01 00:00:00\n\n1. Open";
    if (workflow) std::ofstream(marks / "workflow.json") << *workflow;
  }
  json call(const std::string& command, const json& args = json::object()) { return bridge({command, args.dump()}); }
  json result(const std::string& command, const json& args = json::object()) {
    json answer = call(command, args);
    EXPECT_EQ(answer.value("ok", false), true) << command << " " << answer.dump();
    return answer.value("result", json());
  }
  std::string error(const std::string& command, const json& args = json::object()) {
    json answer = call(command, args);
    EXPECT_EQ(answer.value("ok", true), false) << command << " " << answer.dump();
    return answer.value("error", json()).is_string() ? answer["error"].get<std::string>() : answer.dump();
  }
  // The automation of the workflow, or null.
  json automation(const std::string& name) {
    for (const json& task : result("scheduled_list")) {
      if (task.value("id", "") == "workflow:" + name) return task;
    }
    return nullptr;
  }
};

TEST_F(WorkflowLibrary, ListsCopiesTitlesReplaysAndDeletes) {
  save("w", R"({"name":"w","steps":[]})");
  save("invoice-run", R"({"name":"invoice-run","recordedAt":"2026-01-01 00:00:00","steps":[)"
                      R"({"actionType":"click","app":"mousepad","hint":"Open","kind":"deterministic"}]})");
  save("notes", std::nullopt);

  json detailed = result("list_workflows_detailed");
  ASSERT_EQ(detailed.size(), 3u) << detailed.dump();
  EXPECT_EQ(detailed[2]["stem"], "w");
  EXPECT_EQ(detailed[2]["title"], "w");
  EXPECT_TRUE(detailed[2]["modifiedMs"].is_number_integer()) << detailed.dump();
  EXPECT_TRUE(detailed[2]["origin"].is_null());
  EXPECT_EQ(detailed[0]["origin"], "shown_once");
  EXPECT_EQ(result("list_workflows"), json::array({"invoice-run", "notes", "w"}));
  EXPECT_TRUE(result("read_workflow", {{"name", "notes"}}).get<std::string>().ends_with("\n\n1. Open"));
  EXPECT_TRUE(result("read_workflow_sidecar", {{"name", "notes"}}).is_null());
  const json sidecar = result("read_workflow_sidecar", {{"name", "invoice-run"}});
  EXPECT_EQ(sidecar["revision"].get<std::string>().size(), 64u);
  // The workflow's own members, then the revision and the editability list, and nothing else.
  std::set<std::string> keys;
  for (const auto& [key, value] : sidecar.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"name", "recordedAt", "steps", "revision", "stepEditability"}));
  EXPECT_EQ(sidecar["stepEditability"], json::array({nullptr})) << sidecar.dump();

  EXPECT_EQ(error("save_adjusted_workflow", {{"title", "x"}, {"forkedFrom", "w"}}),
            "agent error: no adjusted workflow to save");
  EXPECT_EQ(result("fork_corrected_workflow", {{"name", "invoice-run"}, {"title", " "}, {"indices", {0, 5}}}),
            "invoice-run-2");
  json forked = result("read_workflow_sidecar", {{"name", "invoice-run-2"}});
  EXPECT_EQ(forked["steps"][0]["kind"], "agent") << forked.dump();
  EXPECT_EQ(forked["steps"][0]["promotedFrom"], "deterministic");
  EXPECT_EQ(forked["forkedFrom"], "invoice-run");
  EXPECT_EQ(error("fork_corrected_workflow", {{"name", "notes"}, {"title", ""}, {"indices", json::array()}}),
            "agent error: this workflow has no replay track to fork");
  EXPECT_EQ(error("set_workflow_title", {{"name", "notes"}, {"title", "T"}}),
            "this workflow has no editable title (no sidecar)");
  EXPECT_EQ(error("resynthesize_workflow", {{"name", "w"}}), "re-synthesize is a debug-only tool");

  // Without a screen the replay is refused at the desktop gate, and its run says so.
  const std::string refused = error("replay_workflow", {{"name", "w"}, {"context", ""}});
  EXPECT_TRUE(refused.starts_with("agent error: Screen unavailable")) << refused;
  json snapshots = result("workflow_replay_snapshots");
  ASSERT_EQ(snapshots.size(), 1u) << snapshots.dump();
  EXPECT_EQ(snapshots[0]["status"], "error");
  EXPECT_EQ(snapshots[0]["error"], refused);
  json task = automation("w");
  ASSERT_TRUE(task.is_object());
  EXPECT_EQ(task["title"], "w");
  json runs = result("scheduled_list_runs", {{"taskId", "workflow:w"}});
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["status"], "error");
  EXPECT_EQ(runs[0]["error"], refused);

  EXPECT_TRUE(result("set_workflow_title", {{"name", "w"}, {"title", "  Weekly report  "}}).is_null());
  EXPECT_EQ(automation("w")["title"], "Weekly report");
  EXPECT_EQ(result("list_workflows_detailed")[3]["title"], "Weekly report");

  // The tray's replay announces its start, with where to stop it, and its end.
  const json clicked = bridge({"--ui", "tray-menu", "replay-workflow:w"});
  ASSERT_EQ(clicked.value("ok", false), true) << clicked.dump();
  std::vector<std::string> bodies;
  for (int attempt = 0; attempt < 300 && bodies.size() < 2; ++attempt) {
    bodies.clear();
    const json inspected = bridge({"--ui", "inspect"});
    json shown = inspected.value("result", json()).value("notifications", json::array());
    for (const json& n : shown) {
      if (n.value("body", "").starts_with("Workflow replay")) bodies.push_back(n["body"]);
    }
    if (bodies.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "Workflow replay started. Pick Stop Replay from the Tavrin tray icon to stop it.",
                        "Workflow replay failed."}));

  EXPECT_TRUE(result("delete_workflow", {{"name", "w"}}).is_null());
  EXPECT_FALSE(fs::exists(profile() / "skills" / "w"));
  EXPECT_TRUE(automation("w").is_null());
  EXPECT_TRUE(result("delete_workflow", {{"name", "gone"}}).is_null()) << "nothing to delete is no error";
}

// The library on a screen of its own: a saved workflow whose loop runs over a folder replays as a batch
// without any change request or model call, and a folder of 60 files runs 50 of them.
class WorkflowLibraryOnAScreen : public SignedInDesktopTest {
 protected:
  WorkflowLibraryOnAScreen() : SignedInDesktopTest("workflow-batch-e2e") {}
  void SetUp() override {
    if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
    server_.emplace();
    auto root = make_private_root("workflow-batch-e2e");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, kAccount));
    // The receipts lie in Documents, a folder a workflow may read, which the program finds at start.
    receipts_ = root_ / "home" / "Documents" / "receipts";
    fs::create_directories(receipts_);
    for (int i = 0; i < 60; ++i) std::ofstream(receipts_ / ("r" + std::to_string(100 + i) + ".txt")) << "receipt " << i;
    env_ = desktop_environment(root_, std::nullopt);
    env_["DISPLAY"] = server_->display();
    env_["TAVRIN_API_BASE_URL"] = "https://127.0.0.1:9";
    err_ = root_ / "desktop.err";
    auto child = start_desktop_program(root_, env_, err_);
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
  }
  void TearDown() override {
    SignedInDesktopTest::TearDown();
    server_.reset();
  }
  json call(const std::string& command, const json& args) { return bridge({command, args.dump()}); }

  std::optional<test::Xvfb> server_;
  fs::path receipts_;
};

TEST_F(WorkflowLibraryOnAScreen, ASavedLoopOverAFolderOfSixtyFilesRunsFiftyAndIsPartial) {
  const json read_step{{"actionType", "read_file"}, {"app", ""}, {"hint", "Read the receipt"},
                       {"typedText", (receipts_ / "r100.txt").string()}};
  const json workflow{{"name", "receipts"},
                      {"steps", json::array({read_step})},
                      {"rerod", json::array({json{{"id", "loop0"},
                                                  {"start", 0},
                                                  {"end", 1},
                                                  {"itemVar", "item"},
                                                  {"itemStep", 0},
                                                  {"hint", "for each receipt"},
                                                  {"iterable", {{"folder", {{"path", receipts_.string()}, {"glob", "*.txt"}}}}}}})}};
  const fs::path marks = profile() / "skills" / "receipts" / ".tavrin";
  fs::create_directories(marks);
  std::ofstream(marks / "steps.txt") << "Workflow: receipts\nRecorded at 2026-01-01 00:00:00\n\n1. Read the receipt";
  std::ofstream(marks / "workflow.json") << workflow.dump(2);

  const json answer = call("replay_workflow", {{"name", "receipts"}, {"context", ""}});
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  const json outcome = answer["result"];
  EXPECT_EQ(outcome["runMode"], "batch") << outcome.dump();
  EXPECT_EQ(outcome["status"], "partial") << outcome.dump();
  EXPECT_EQ(outcome["summary"], "Batched workflow 'receipts' over 50 item(s).") << outcome.dump();
  EXPECT_FALSE(outcome.contains("stepCount")) << outcome.dump();
  EXPECT_EQ(outcome["completedStepCount"], 50) << outcome.dump();

  const json runs = call("scheduled_list_runs", {{"taskId", "workflow:receipts"}})["result"];
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["status"], "partial");
  const json snapshots = call("workflow_replay_snapshots", json::object())["result"];
  ASSERT_EQ(snapshots.size(), 1u) << snapshots.dump();
  const std::string logs = snapshots[0].dump();
  EXPECT_NE(logs.find("Batch has 60 items; capping this run at 50"), std::string::npos) << logs;
  EXPECT_NE(logs.find("workflow:replay-loop-finished"), std::string::npos) << logs;
}

// A saved workflow's automation started now replays the workflow through the scheduler's run, which
// ends with the replay's own outcome.
TEST_F(WorkflowLibraryOnAScreen, AWorkflowsAutomationStartedNowReplaysTheSavedWorkflow) {
  const json read_step{{"actionType", "read_file"}, {"app", ""}, {"hint", "Read the receipt"},
                       {"typedText", (receipts_ / "r100.txt").string()}};
  const json workflow{{"name", "one-receipt"}, {"steps", json::array({read_step})}};
  const fs::path marks = profile() / "skills" / "one-receipt" / ".tavrin";
  fs::create_directories(marks);
  std::ofstream(marks / "steps.txt") << "Workflow: one-receipt\nRecorded at 2026-01-01 00:00:00\n\n1. Read the receipt";
  std::ofstream(marks / "workflow.json") << workflow.dump(2);

  const json task = call("ensure_workflow_automation", {{"name", "one-receipt"}});
  ASSERT_TRUE(task.value("ok", false)) << task.dump();
  const std::string id = task["result"].value("id", "");
  EXPECT_EQ(id, "workflow:one-receipt");
  const json started = call("scheduled_run_now", {{"id", id}});
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  const json begun = started["result"]["run"];
  EXPECT_EQ(begun["status"], "running") << begun.dump();
  EXPECT_EQ(begun["trigger"], "manual");
  const std::int64_t run_id = begun.value("id", std::int64_t{0});

  json ended;
  EXPECT_TRUE(test::eventually(
      [&] {
        for (const json& run : call("scheduled_list_runs", {{"taskId", id}}).value("result", json::array())) {
          if (run.value("id", std::int64_t{0}) == run_id && run.value("status", "") != "running") {
            ended = run;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(ended["status"], "ok") << ended.dump();
  EXPECT_TRUE(ended["error"].is_null()) << ended.dump();
  EXPECT_EQ(ended["summary"], "Replayed workflow 'one-receipt'.") << ended.dump();
  // Delivered to a new chat, which holds the summary.
  const std::string thread = ended.value("threadId", "");
  EXPECT_EQ(thread.size(), 9u) << ended.dump();
  const json messages = call("chat_load_messages", {{"threadId", thread}}).value("result", json());
  EXPECT_NE(messages.dump().find("Replayed workflow 'one-receipt'."), std::string::npos) << messages.dump();
}

}  // namespace
}  // namespace tavrin::e2e
