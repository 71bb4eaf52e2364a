// The recorded-workflow tools as the agent calls them: the frame (names, cancellation, the desktop hand-off
// with a loopback broker), the record and replay children (a small shell script stands in for the
// program's session modes, printing the markers a case needs), and the automation rows a replay and a
// delete leave in the app database of a private profile.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_test_account.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "cua/agent_tool_host.hpp"
#include "cua/runs/replay_lease.hpp"
#include "scheduler/agent_rules.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/device_file_key.hpp"
#include "fakes/fake_broker.hpp"
#include "mcp/workflow_tools.hpp"
#include "platform/account_context.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "support/account_database.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kToolsAccount = test::kMcpTestAccount;

class WorkflowTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)random_bytes(1);
    ASSERT_TRUE(database::engine::initialize_engine());
    test::sign_in_mcp_test_account();
  }

  void SetUp() override {
    auto profile = platform::profile_dir_for_user(kToolsAccount);
    ASSERT_TRUE(profile) << profile.error().what();
    profile_ = *profile;
    auto db = test::open_account_database();
    ASSERT_TRUE(db) << db.error().what();
    env_.database = *db;
    env_.session_program = temp_.path() / "session";
    env_.schedule_rules = scheduler::agent_schedule_rules();
    env_.computer_use = cua::agent_computer_use_host();
    // A helper's, as the mcp mode's are: the session children get the road to the router it inherited.
    env_.model_road.helper = models::routing::HelperRouter{"test-ca", "helper-key", 41234};
  }

  // The session child for the next calls: `body` runs in a shell that first writes its arguments, one per
  // line, to the file "args", and the context it was handed in its environment to the file "context".
  void session(const std::string& body) {
    const fs::path script = temp_.path() / "session";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file().string() << "'\n"
                          << "printf '%s' \"${TAVRIN_CUA_CONTEXT-(none)}\" > '" << (temp_.path() / "context").string()
                          << "'\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path args_file() const { return temp_.path() / "args"; }
  std::string session_context() const {
    auto text = read_file(temp_.path() / "context");
    return text ? *text : "(unread)";
  }
  std::vector<std::string> session_args() const {
    std::vector<std::string> args;
    std::ifstream in(args_file());
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  ToolOutcome call(const std::string& name, json arguments = json::object(),
                   std::optional<CancellationSignal> signal = std::nullopt) {
    return run_current_thread(handle_cua_tool(env_, name, std::move(arguments), std::move(signal)));
  }
  static std::string failure(const ToolOutcome& outcome) {
    return outcome ? "answered " + outcome->dump() : outcome.error().what();
  }

  void save_workflow(const std::string& stem, std::optional<std::string> title = std::nullopt) {
    const fs::path folder = profile_ / "skills" / stem / ".tavrin";
    fs::create_directories(folder);
    std::ofstream(folder / "steps.txt") << "Workflow: " << stem << "\n";
    json workflow{{"name", stem}, {"steps", json::array()}};
    if (title) workflow["displayTitle"] = *title;
    std::ofstream(folder / "workflow.json") << workflow.dump(2);
  }
  void exec(const std::string& sql) {
    Status done = run_current_thread(env_.database->call([sql](database::Connection& c) { return c.exec(sql); }));
    ASSERT_TRUE(done) << done.error().what();
  }
  // The runs of the workflow's automation, oldest first: {status, error or "", summary or ""}.
  std::vector<std::vector<std::string>> runs(const std::string& stem) {
    auto read = env_.database->call([id = "workflow:" + stem](database::Connection& c) -> Result<std::vector<std::vector<std::string>>> {
      TAVRIN_ASSIGN_OR_RETURN(auto stmt, c.prepare("SELECT status, coalesce(error,''), coalesce(summary,''), "
                                                   "trigger, finished_at IS NOT NULL FROM scheduled_task_runs WHERE "
                                                   "task_id=?1 ORDER BY id"));
      TAVRIN_RETURN_IF_ERROR(stmt.bind(1, id));
      std::vector<std::vector<std::string>> rows;
      for (;;) {
        TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
        if (!row) return rows;
        std::vector<std::string> cells;
        for (int column = 0; column < 4; ++column) {
          TAVRIN_ASSIGN_OR_RETURN(std::string cell, stmt.get_text(column));
          cells.push_back(std::move(cell));
        }
        TAVRIN_ASSIGN_OR_RETURN(std::int64_t finished, stmt.get_int64(4));
        cells.push_back(finished != 0 ? "finished" : "open");
        rows.push_back(std::move(cells));
      }
    });
    auto rows = run_current_thread(std::move(read));
    EXPECT_TRUE(rows) << rows.error().what();
    return rows ? *rows : std::vector<std::vector<std::string>>{};
  }
  std::size_t task_count(const std::string& id) {
    auto read = env_.database->call([id](database::Connection& c) -> Result<std::int64_t> {
      TAVRIN_ASSIGN_OR_RETURN(auto stmt, c.prepare("SELECT count(*) FROM scheduled_tasks WHERE id=?1"));
      TAVRIN_RETURN_IF_ERROR(stmt.bind(1, id));
      return stmt.query_int64();
    });
    auto count = run_current_thread(std::move(read));
    return count ? static_cast<std::size_t>(*count) : 99;
  }
  // The broker of the signed-in account, answering `script`.
  void start_broker(test::FakeBroker::Script script) {
    broker_.emplace();
    broker_->answer_with(std::move(script));
    ASSERT_TRUE(broker_->write_discovery(profile_ / "data" / "computer-use"));
  }
  std::vector<std::string> broker_tools() const {
    std::vector<std::string> tools;
    for (const json& request : broker_->requests()) tools.push_back(request.value("tool_name", ""));
    return tools;
  }

  test::TempDir temp_{"tavrin-workflow-tools"};
  test::ScopedEnv data_{"XDG_DATA_HOME", (temp_.path() / "data").string()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (temp_.path() / "config").string()};
  test::ScopedEnv timings_{"TAVRIN_TIMINGS", std::nullopt};
  fs::path profile_;
  ToolEnv env_;
  std::optional<test::FakeBroker> broker_;
};

TEST_F(WorkflowTools, NamesOutsideTheSixAndCancelledCallsAreRefusedBeforeAnythingStarts) {
  start_broker([](const json&) { return R"({"result":{"requireIdle":false}})"; });
  for (const char* name : {"cua.resynthesize", "cua.Replay", "cua.replay ", "cua."}) {
    EXPECT_EQ(failure(call(name)), std::string("Unknown CUA tool: ") + name);
  }
  CancellationSignal cancelled;
  cancelled.fire();
  EXPECT_EQ(failure(call("cua.record", json::object(), cancelled)), "Tool call cancelled");
  const ToolOutcome permissions = call("cua.permissions");
  ASSERT_TRUE(permissions) << failure(permissions);
  EXPECT_EQ(*permissions, (json{{"accessibility", true}, {"apple_events", true}, {"input_monitoring", true},
                                {"microphone", true}, {"screen_recording", true}}));
  EXPECT_EQ(call("cua.request_permissions").value_or(json()), *permissions);
  EXPECT_TRUE(call("cua.list_workflows"));
  EXPECT_EQ(failure(call("cua.delete_workflow")), "missing 'name'");
  EXPECT_TRUE(broker_tools().empty()) << "only a recording or a replay asks the broker";
}

TEST_F(WorkflowTools, TheBrokerIsAskedForTheDesktopBeforeAnyArgumentIsRead) {
  session("echo '@@TAVRIN_WORKFLOW_NAME@@ noted'");
  std::string answer = R"({"result":{"requireIdle":true}})";
  start_broker([&answer](const json&) { return answer; });
  EXPECT_EQ(failure(call("cua.replay")), "missing 'name'");
  EXPECT_EQ(broker_tools(), std::vector<std::string>{"__tavrin.yield_desktop"});
  EXPECT_EQ(broker_->requests()[0]["arguments"], json::object());

  answer = R"({"error":"The user cancelled Computer Use. Do not call computer.* again in this turn."})";
  EXPECT_EQ(failure(call("cua.record")), "The user cancelled Computer Use. Do not call computer.* again in this turn.");
  EXPECT_FALSE(fs::exists(args_file())) << "no recording started";

  answer = R"({"result":{"requireIdle":"true"}})";
  const ToolOutcome recorded = call("cua.record");
  ASSERT_TRUE(recorded) << failure(recorded) << ": the refused call left the recording flag alone";
  EXPECT_EQ(*recorded, json({{"workflow", "noted"}}));

  // A discovery file left behind by a broker that has ended fails the call; nothing starts.
  fs::remove(args_file());
  auto ended = platform::spawn_process({.program = "/bin/true"});
  ASSERT_TRUE(ended) << ended.error().what();
  const std::uint32_t gone = static_cast<std::uint32_t>(ended->pid());
  (void)ended->wait();
  std::ofstream(profile_ / "data" / "computer-use" / "broker.json")
      << json{{"version", 2}, {"port", broker_->port()}, {"token", "t"}, {"pid", gone}}.dump();
  EXPECT_EQ(failure(call("cua.replay", {{"name", "noted"}})), "Computer Use broker is not running");
  EXPECT_FALSE(fs::exists(args_file()));
}

TEST_F(WorkflowTools, ARecordingAnswersItsLastNameUnlessAnyFailureLineWasPrinted) {
  struct Case {
    std::string output;  // the session's shell commands
    std::string expected;  // the answer's workflow, or "error:" and the failure
  };
  const std::vector<Case> cases = {
      {"echo '@@TAVRIN_WORKFLOW_NAME@@ first'", "first"},
      {"echo 'Recording'; echo '@@TAVRIN_WORKFLOW_NAME@@ first'; echo '@@TAVRIN_WORKFLOW_NAME@@ second'", "second"},
      {"echo '@@TAVRIN_WORKFLOW_NAME@@ saved'; echo '@@TAVRIN_FAILED@@ synthesis broke'", "error:synthesis broke"},
      {"echo '@@TAVRIN_FAILED@@ early'; echo '@@TAVRIN_WORKFLOW_NAME@@ later'", "error:early"},
      {"echo '@@TAVRIN_FAILED@@ '", "error:"},
      {"echo '@@TAVRIN_FAILED@@'", "error:recording produced no workflow"},
      {"printf '@@TAVRIN_WORKFLOW_NAME@@ unterminated'", "unterminated"},
      {"echo '@@TAVRIN_WORKFLOW_NAME@@ kept'; exit 3", "error:cua subprocess exited with exit status: 3"},
      {"kill -9 $$", "error:cua subprocess exited with signal: 9"},
  };
  for (const Case& c : cases) {
    session(c.output);
    const ToolOutcome outcome = call("cua.record");
    const std::string got = outcome ? outcome->value("workflow", "?") : "error:" + outcome.error().what();
    EXPECT_EQ(got, c.expected) << c.output;
  }

  session("true");
  (void)call("cua.record", {{"name", ""}, {"context", ""}});
  EXPECT_EQ(session_args(), (std::vector<std::string>{"--cua-record", "--name", ""}));
  EXPECT_EQ(session_context(), "(none)");
  // The user's words reach the session in its environment: a command line is readable by every user.
  (void)call("cua.record", {{"name", 7}, {"context", "weekly note"}});
  EXPECT_EQ(session_args(), (std::vector<std::string>{"--cua-record"}));
  EXPECT_EQ(session_context(), "weekly note");

  // A name the session would read as one of its flags never reaches its command line.
  fs::remove(args_file());
  const ToolOutcome refused = call("cua.record", {{"name", "--context"}, {"context", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().what().find("which the session would read as an option"), std::string::npos);
  EXPECT_FALSE(fs::exists(args_file()));
  // A context is never on the command line, so one that looks like a flag is handed over as given.
  for (const std::string flag : {"--name", "--context"}) {
    (void)call("cua.record", {{"context", flag}});
    EXPECT_EQ(session_args(), (std::vector<std::string>{"--cua-record"})) << flag;
    EXPECT_EQ(session_context(), flag);
  }
}

TEST_F(WorkflowTools, OneRecordingAtATimeUntilTheRunningOneIsCancelled) {
  session("exec sleep 600");
  CancellationSignal first_signal;
  std::promise<ToolOutcome> first_done;
  std::thread first([&] { first_done.set_value(call("cua.record", json::object(), first_signal)); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(args_file()); }));
  EXPECT_EQ(failure(call("cua.record")), "recording already in progress");
  first_signal.fire();
  ToolOutcome cancelled = first_done.get_future().get();
  first.join();
  EXPECT_EQ(failure(cancelled), "Tool call cancelled");

  session("echo '@@TAVRIN_WORKFLOW_NAME@@ next'");
  const ToolOutcome next = call("cua.record");
  EXPECT_TRUE(next) << failure(next) << ": a cancelled recording lets the next one in";
}

TEST_F(WorkflowTools, ListingAndDeletingSavedWorkflowsWithTheirAutomations) {
  const ToolOutcome empty = call("cua.list_workflows");
  ASSERT_TRUE(empty) << failure(empty);
  EXPECT_EQ(*empty, (json{{"items", json::array()}, {"workflows", json::array()}}));

  save_workflow("send-report", "Send the report");
  save_workflow("tidy", "  ");
  const ToolOutcome listed = call("cua.list_workflows");
  ASSERT_TRUE(listed) << failure(listed);
  EXPECT_EQ(*listed, (json{{"items", json::array({json{{"stem", "send-report"}, {"title", "Send the report"}},
                                                  json{{"stem", "tidy"}, {"title", "tidy"}}})},
                           {"workflows", json::array({"send-report", "tidy"})}}));

  exec("INSERT INTO scheduled_tasks (id, title, prompt, repeat, timezone, created_at, updated_at, workflow_name) "
       "VALUES ('workflow:send-report', 'Send', '', 'manual', 'UTC', 1, 1, 'send-report'), "
       "('workflow:never-saved', 'Gone', '', 'manual', 'UTC', 1, 1, 'never-saved')");
  EXPECT_EQ(call("cua.delete_workflow", {{"name", "send-report"}}).value_or(json()), json({{"status", "deleted"}}));
  EXPECT_FALSE(fs::exists(profile_ / "skills" / "send-report"));
  EXPECT_EQ(task_count("workflow:send-report"), 0u);
  EXPECT_EQ(call("cua.delete_workflow", {{"name", "never-saved"}}).value_or(json()), json({{"status", "deleted"}}))
      << "a workflow without a folder still loses its automation";
  EXPECT_EQ(task_count("workflow:never-saved"), 0u);

  exec("INSERT INTO scheduled_tasks (id, title, prompt, repeat, timezone, created_at, updated_at) "
       "VALUES ('workflow:../tidy', 'Odd', '', 'manual', 'UTC', 1, 1)");
  const ToolOutcome refused = call("cua.delete_workflow", {{"name", "../tidy"}});
  EXPECT_FALSE(refused);
  EXPECT_EQ(task_count("workflow:../tidy"), 1u) << "an invalid stem touches nothing";
  EXPECT_TRUE(fs::exists(profile_ / "skills" / "tidy"));
  EXPECT_EQ(failure(call("cua.delete_workflow", {{"name", " tidy"}})).find("answered"), std::string::npos)
      << "the name is used as given, not trimmed";
}

TEST_F(WorkflowTools, AReplayIsAManualRunOfItsAutomationFinishedByTheOutcomeMarkers) {
  save_workflow("send-report", "Send the report");
  start_broker([](const json&) { return R"({"result":{"requireIdle":true}})"; });
  session(R"(echo 'step 1 done'; echo '@@TAVRIN_OUTCOME@@ {"summary":"Sent it","status":"success","runMode":"adjusted"}')");
  const ToolOutcome replayed = call("cua.replay", {{"name", "send the REPORT"}, {"context", "to Ada"}});
  ASSERT_TRUE(replayed) << failure(replayed);
  EXPECT_TRUE(replayed->at("runId").is_number_integer());
  EXPECT_EQ(*replayed, (json{{"answer", "Sent it"}, {"runId", replayed->at("runId")}, {"stopped", false}}))
      << "the answer has exactly these members";
  EXPECT_EQ(session_args(), (std::vector<std::string>{"--cua-replay", "send-report", "--away"}));
  EXPECT_EQ(session_context(), "to Ada");
  EXPECT_EQ(broker_tools(), (std::vector<std::string>{"__tavrin.yield_desktop", "__tavrin.desktop_result"}));
  EXPECT_EQ(broker_->requests()[1]["arguments"], json({{"error", nullptr}}));

  struct Case {
    std::string output;
    std::string expected;  // the answer, or "error:" and the failure
    std::vector<std::string> run;  // status, error, summary
  };
  const std::vector<Case> cases = {
      {"echo '@@TAVRIN_STOPPED@@'", "Stopped by user", {"cancelled", "", "Stopped by user"}},
      {R"(echo '@@TAVRIN_OUTCOME@@ {"summary":"Half","status":"partial","runMode":"exact"}')", "Half",
       {"partial", "", "Half"}},
      {R"(echo '@@TAVRIN_OUTCOME@@ {"summary":"Maybe","status":"unknown","runMode":"exact"}')", "Maybe",
       {"unknown", "", "Maybe"}},
      {"echo 'nothing to see'", "error:Workflow subprocess ended without an execution outcome",
       {"error", "Workflow subprocess ended without an execution outcome", ""}},
      {"echo '@@TAVRIN_OUTCOME@@ {'", "error:Invalid workflow outcome: ", {"error", "Invalid workflow outcome: ", ""}},
      {"echo '@@TAVRIN_FAILED@@ no screen'; exit 0", "error:no screen", {"error", "no screen", ""}},
  };
  for (const Case& c : cases) {
    session(c.output);
    const ToolOutcome outcome = call("cua.replay", {{"name", "send-report"}});
    const std::string got = outcome ? outcome->value("answer", "?") : "error:" + outcome.error().what();
    EXPECT_TRUE(got.starts_with(c.expected)) << c.output << ": " << got;
    if (outcome) {
      EXPECT_EQ(outcome->size(), 3u) << outcome->dump();
      EXPECT_EQ(outcome->value("stopped", false), c.run[0] == "cancelled") << c.output;
    }
    EXPECT_EQ(session_args(), (std::vector<std::string>{"--cua-replay", "send-report", "--away"})) << c.output;
    std::vector<std::string> last = runs("send-report").back();
    last[1] = last[1].substr(0, c.run[1].size());
    EXPECT_EQ(last, (std::vector<std::string>{c.run[0], c.run[1], c.run[2], "manual", "finished"})) << c.output;
  }
  EXPECT_EQ(runs("send-report").size(), cases.size() + 1) << "every replay added a run to one automation";
  EXPECT_EQ(task_count("workflow:send-report"), 1u);
  // Each run keeps what its automation was when it was reserved: its title, workflow and destination.
  auto snapshots = run_current_thread(env_.database->call([](database::Connection& c) {
    return c.query_text("SELECT group_concat(DISTINCT task_title || '|' || workflow_name || '|' || "
                        "COALESCE(delivery, 'NULL')) FROM scheduled_task_runs WHERE task_id='workflow:send-report'");
  }));
  ASSERT_TRUE(snapshots) << snapshots.error().what();
  EXPECT_EQ(*snapshots, "Send the report|send-report|new_chat");

  // A context of exactly "--away" stays the user's words: it goes in the environment, and the command line
  // carries "--away" once, for the idle user the broker asked for.
  session(R"(echo '@@TAVRIN_OUTCOME@@ {"summary":"Done","status":"success","runMode":"exact"}')");
  const ToolOutcome away_text = call("cua.replay", {{"name", "send-report"}, {"context", "--away"}});
  ASSERT_TRUE(away_text) << failure(away_text);
  EXPECT_EQ(session_args(), (std::vector<std::string>{"--cua-replay", "send-report", "--away"}));
  EXPECT_EQ(session_context(), "--away");
  EXPECT_EQ(runs("send-report").size(), cases.size() + 2);

  // A saved workflow whose name is exactly one of the session's flags is refused before any run starts.
  fs::remove(args_file());
  for (const std::string flag : {"--away", "--context"}) {
    save_workflow(flag);
    const ToolOutcome flagged = call("cua.replay", {{"name", flag}});
    EXPECT_EQ(failure(flagged), "'name' cannot be exactly '" + flag + "', which the session would read as an option");
    EXPECT_FALSE(fs::exists(args_file())) << flag;
    EXPECT_EQ(task_count("workflow:" + flag), 0u) << flag;
  }
}

TEST_F(WorkflowTools, AReplayRefusedBeforeItsChildLeavesTheRightTrace) {
  // No broker: no --away, and the desktop result's failure is ignored.
  save_workflow("tidy");
  session("echo '@@TAVRIN_STOPPED@@'");
  EXPECT_EQ(failure(call("cua.replay", {{"name", "   "}})), "missing workflow name");
  EXPECT_EQ(failure(call("cua.replay", {{"name", "other"}})).rfind("No saved Show & Repeat workflow matches other.", 0), 0u);
  EXPECT_EQ(task_count("workflow:tidy"), 0u) << "a name that resolves to nothing makes no automation";

  const fs::path ipc = profile_ / "cache" / "ipc";
  fs::create_directories(ipc);
  {
    auto held = platform::FileLock::try_acquire(ipc / "automation-replay.lock");
    ASSERT_TRUE(held && held->has_value());
    EXPECT_EQ(failure(call("cua.replay", {{"name", "tidy"}})), "Desktop busy: another automation is using the screen");
  }
  EXPECT_FALSE(fs::exists(args_file())) << "no child under a held lease";
  EXPECT_EQ(runs("tidy"), (std::vector<std::vector<std::string>>{
                              {"error", "Desktop busy: another automation is using the screen", "", "manual", "finished"}}));

  exec("INSERT INTO scheduled_task_runs (task_id, started_at, status, trigger) VALUES ('workflow:tidy', 1, 'running', "
       "'schedule')");
  EXPECT_EQ(failure(call("cua.replay", {{"name", "tidy"}})),
            "This automation already has a run in progress. Stop it or wait for it to finish.");
  exec("UPDATE scheduled_task_runs SET status='deferred' WHERE status='running'");
  const ToolOutcome superseding = call("cua.replay", {{"name", "tidy"}});
  ASSERT_TRUE(superseding) << failure(superseding);
  EXPECT_EQ(*superseding, (json{{"answer", "Stopped by user"}, {"runId", superseding->at("runId")}, {"stopped", true}}));
  EXPECT_EQ(runs("tidy")[1][0], "cancelled") << "the manual run superseded the deferred one";
  EXPECT_EQ(session_args(), (std::vector<std::string>{"--cua-replay", "tidy"}));
}

TEST_F(WorkflowTools, AStopAskedForTheRunAndACancelledCallBothEndTheReplay) {
  save_workflow("tidy");
  const fs::path ipc = profile_ / "cache" / "ipc";
  // The session stops the way the replay mode does, when its own stop request appears; but it clears the
  // first one it sees, as a session clears a request left from before its start.
  const std::string wait_for_stop = "while [ ! -e '" + (ipc / "tavrin-replay-stop").string() + "' ]; do sleep 0.01; done";
  session(wait_for_stop + "; rm '" + (ipc / "tavrin-replay-stop").string() + "'; " + wait_for_stop +
          "; echo '@@TAVRIN_STOPPED@@'");
  std::promise<ToolOutcome> done;
  std::thread replay([&] { done.set_value(call("cua.replay", {{"name", "tidy"}})); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(args_file()); }));
  const std::int64_t run_id = std::stoll(read_file(ipc / "automation-replay.run").value_or("0"));
  EXPECT_TRUE(cua::request_replay_stop(run_id));
  ToolOutcome stopped = done.get_future().get();
  replay.join();
  ASSERT_TRUE(stopped) << failure(stopped);
  EXPECT_EQ(*stopped, (json{{"answer", "Stopped by user"}, {"runId", run_id}, {"stopped", true}}));

  fs::remove(args_file());
  session("exec sleep 600");
  CancellationSignal signal;
  std::promise<ToolOutcome> cancelled_done;
  std::thread cancelled([&] { cancelled_done.set_value(call("cua.replay", {{"name", "tidy"}}, signal)); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(args_file()); }));
  signal.fire();
  EXPECT_EQ(failure(cancelled_done.get_future().get()), "Tool call cancelled");
  cancelled.join();
  EXPECT_EQ(runs("tidy").back(), (std::vector<std::string>{"cancelled", "", "", "manual", "finished"}));
  auto lease = cua::acquire_replay_lease(ipc, "after");
  EXPECT_TRUE(lease) << "the lease went with the call";
}

TEST_F(WorkflowTools, DeletingAWorkflowStopsItsRunningReplay) {
  save_workflow("tidy");
  const fs::path ipc = profile_ / "cache" / "ipc";
  const fs::path stop = ipc / "tavrin-replay-stop";
  // Stops as the replay mode does (the first request it sees is cleared as stale); one that is never asked
  // gives up after a while, so that a missing stop fails the case instead of hanging it.
  const std::string wait_for_stop =
      "n=0; while [ ! -e '" + stop.string() + "' ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n+1)); done";
  session(wait_for_stop + "; [ -e '" + stop.string() + "' ] || { echo '@@TAVRIN_OUTCOME@@ " +
          R"({"summary":"never stopped","status":"success","runMode":"adjusted"})" + "'; exit 0; }; rm '" + stop.string() + "'; " +
          wait_for_stop + "; echo '@@TAVRIN_STOPPED@@'");
  std::promise<ToolOutcome> done;
  std::thread replay([&] { done.set_value(call("cua.replay", {{"name", "tidy"}})); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(args_file()) && fs::exists(ipc / "automation-replay.run"); }));

  EXPECT_EQ(call("cua.delete_workflow", {{"name", "tidy"}}).value_or(json()), json({{"status", "deleted"}}));
  ToolOutcome stopped = done.get_future().get();
  replay.join();
  ASSERT_TRUE(stopped) << failure(stopped);
  EXPECT_EQ(stopped->value("answer", ""), "Stopped by user") << "the replay of the deleted workflow was asked to stop";
  EXPECT_EQ(task_count("workflow:tidy"), 0u);
  EXPECT_TRUE(runs("tidy").empty()) << "the running run went with its automation";
}

}  // namespace
}  // namespace tavrin::mcp
