// The workflow library's replay and deletion as the interface reaches them, with a scripted model and a
// usable desktop: the replay recorded as a run of the workflow's automation (also when its summary
// cannot be stored), the replay snapshots, and deletion with the automation.
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/command_app.hpp"
#include "app/timings.hpp"
#include "app/tray.hpp"
#include "capture/timeline_capture.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "cua/automation_agent/automation_agent.hpp"
#include "cua/bundle/provenance.hpp"
#include "cua/runs/replay_queue.hpp"
#include "cua/startup.hpp"
#include "database/connection.hpp"
#include "database/engine/engine.hpp"
#include "platform/account_context.hpp"
#include "scheduler/run_cancellation.hpp"
#include "scheduler/startup.hpp"
#include "support/eventually.hpp"
#include "support/folder_turn.hpp"
#include "support/own_process.hpp"
#include "support/run_program.hpp"

namespace tavrin::app::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Answer = testing_support::CommandAnswer;
using Outcome = std::expected<cua::HarnessCompletionSuccess, cua::HarnessCompletionFailure>;

class WorkflowLibraryCommands : public testing_support::CommandApp {
 protected:
  void SetUp() override {
    (void)random_bytes(1);
    auto engine_ready = database::engine::initialize_engine();
    ASSERT_TRUE(engine_ready) << engine_ready.error().what();
    std::shared_ptr<cua::ReplayFlags> flags;
    std::shared_ptr<cua::CuaServices> kept;
    start_app("workflow-library-commands", [&flags, &kept](platform::framework::AppBuilder& builder) {
      auto services = std::make_shared<cua::CuaServices>();
      services->input_desktop = [] { return platform::InputDesktop{true, 0}; };
      // The agent finishes at its first step with the answer "42", which the evaluator accepts.
      services->harness.completion = [](std::string, json body) -> Task<Outcome> {
        if (body.contains("response_format")) {
          co_return cua::HarnessCompletionSuccess{json{{"role", "assistant"}, {"content", R"({"pass": true})"}},
                                                  std::nullopt, {}};
        }
        json message{{"role", "assistant"},
                     {"content", nullptr},
                     {"tool_calls", json::array({{{"id", "c1"},
                                                  {"type", "function"},
                                                  {"function", {{"name", "done"}, {"arguments", R"({"answer":"42"})"}}}}})}};
        co_return cua::HarnessCompletionSuccess{std::move(message), std::nullopt, {}};
      };
      // It never opens an application, so it needs no desktop.
      services->automation_agent =
          cua::automation_agent::make_automation_agent({.road = cua::harness_tool_call_road(services->harness)});
      builder.manage(services);
      builder.manage(std::make_shared<cua::InProcessReplayQueue>());
      flags = services->replay_flags;
      kept = services;
    });
    flags_ = std::move(flags);
    services_ = std::move(kept);
    database_ = keep_app_database();
    ASSERT_TRUE(database_) << database_.error().what();
    auto account = platform::current_account_id();
    ASSERT_TRUE(account);
    skills_ = *platform::profile_dir_for_user(*account) / "skills";
    fs::remove_all(skills_);
    fs::create_directories(skills_ / "w" / ".tavrin");
    std::ofstream(skills_ / "w" / ".tavrin" / "steps.txt") << "Workflow: w\n\n1. Type 42";
  }
  // Ready at the first "scheduled:run-completed" event; the listener is the caller's to remove.
  std::pair<std::future<void>, std::uint64_t> first_run_completed() {
    auto completed = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    auto listener = app_->handle().listen("scheduled:run-completed", [completed, once](const json&) {
      std::call_once(*once, [&] { completed->set_value(); });
    });
    return {completed->get_future(), listener};
  }
  std::string column(const std::string& sql) {
    auto value = run_current_thread(database_->call([sql](database::Connection& c) { return c.query_text(sql); }));
    return value ? *value : "<none>";
  }
  void exec(const std::string& sql) {
    Status done = run_current_thread(database_->call([sql](database::Connection& c) { return c.exec(sql); }));
    ASSERT_TRUE(done) << done.error().what();
  }

  // The scheduler started with `registrations` and its repair done, and workflow w (one click) saved with a
  // manual automation, as a scheduled replay of it needs.
  void schedule_workflow_w(scheduler::AutomationsRegistrations registrations = {}) {
    (void)scheduler::register_automations_startup(app_->handle(), std::move(registrations));
    app_->handle().try_state<scheduler::AutomationServices>()->repair_latch->open();
    std::ofstream(skills_ / "w" / ".tavrin" / "workflow.json")
        << R"({"name": "w", "steps": [{"actionType": "click", "app": "x"}]})";
    exec("INSERT INTO scheduled_tasks (id,title,prompt,repeat,timezone,created_at,updated_at,workflow_name) "
         "VALUES ('workflow:w','w','','manual','UTC',1,1,'w')");
  }

  Result<database::app::AppDatabase> database_ = database::app::app_database_not_open();
  fs::path skills_;
  std::shared_ptr<cua::ReplayFlags> flags_;
  std::shared_ptr<cua::CuaServices> services_;
};

TEST_F(WorkflowLibraryCommands, AReplayIsARunOfTheWorkflowsAutomation) {
  EXPECT_EQ(call("replay_workflow", {{"name", "w"}, {"context", ""}}),
            Answer(true, nlohmann::ordered_json::parse(R"({"summary":"42","status":"unknown","runMode":"exact"})")));
  EXPECT_EQ(column("SELECT status || '|' || summary FROM scheduled_task_runs WHERE task_id='workflow:w'"), "unknown|42");
  EXPECT_EQ(column("SELECT title FROM scheduled_tasks WHERE id='workflow:w'"), "w");
  auto [ok, snapshots] = call("workflow_replay_snapshots");
  ASSERT_TRUE(ok);
  ASSERT_EQ(snapshots.size(), 1u) << snapshots.dump();
  EXPECT_EQ(snapshots[0]["status"], "unknown");
  EXPECT_EQ(snapshots[0]["outcome"]["summary"], "42");

  EXPECT_EQ(call("delete_workflow", {{"name", "w"}}), Answer(true, nullptr));
  EXPECT_FALSE(fs::exists(skills_ / "w"));
  EXPECT_EQ(column("SELECT CAST(count(*) AS TEXT) FROM scheduled_tasks WHERE id='workflow:w'"), "0");
}

// A name that no saved workflow has, or may have, is refused before anything is stored: no automation of it
// is left in the list.
TEST_F(WorkflowLibraryCommands, AReplayOfANameNeverSavedLeavesNoAutomation) {
  EXPECT_EQ(call("replay_workflow", {{"name", "never-saved"}, {"context", ""}}),
            Answer(false, "No saved workflow is named never-saved. list_workflows lists the saved ones by name."));
  // A folder that holds neither the step list nor the workflow file is none either.
  fs::create_directories(skills_ / "hollow" / ".tavrin");
  EXPECT_EQ(call("replay_workflow", {{"name", "hollow"}, {"context", ""}}),
            Answer(false, "No saved workflow is named hollow. list_workflows lists the saved ones by name."));
  EXPECT_EQ(call("replay_workflow", {{"name", "my workflow"}, {"context", ""}}),
            Answer(false, "agent error: invalid workflow name \"my workflow\" (allowed: A-Z a-z 0-9 _ - . , 1..=64 "
                          "chars, no leading dot)"));
  EXPECT_EQ(column("SELECT CAST(count(*) AS TEXT) FROM scheduled_tasks"), "0");
}

TEST_F(WorkflowLibraryCommands, ARunWhoseSummaryCannotBeStoredEndsInError) {
  exec("CREATE TRIGGER refuse_summary BEFORE UPDATE OF summary ON scheduled_task_runs "
       "BEGIN SELECT RAISE(ABORT, 'summary refused'); END");
  auto [ok, reply] = call("replay_workflow", {{"name", "w"}, {"context", ""}});
  EXPECT_FALSE(ok);
  ASSERT_TRUE(reply.is_string()) << reply.dump();
  EXPECT_NE(reply.get<std::string>().find("summary refused"), std::string::npos) << reply.dump();
  EXPECT_EQ(column("SELECT status FROM scheduled_task_runs WHERE task_id='workflow:w'"), "error")
      << "the run is completed, so the next replay may start";
  exec("DROP TRIGGER refuse_summary");
  EXPECT_TRUE(call("replay_workflow", {{"name", "w"}, {"context", ""}}).first);
}

// A replay refused before it takes the desktop is a failed run with the refusal's text, even while the stop
// flag of an earlier stop is still raised: it was not stopped.
TEST_F(WorkflowLibraryCommands, ARefusedReplayIsAFailedRunNotAStoppedOne) {
  std::ofstream(skills_ / "w" / ".tavrin" / "workflow.json")
      << R"({"name": "w", "steps": [], "requiredVariables": [{"key": "k", "label": "K"}]})";
  ASSERT_TRUE(flags_);
  flags_->stop.store(true);
  const std::string refusal =
      "agent error: This workflow needs input values. Open it and fill in its required inputs before running it";
  EXPECT_EQ(call("replay_workflow", {{"name", "w"}, {"context", ""}}), Answer(false, refusal));
  EXPECT_EQ(column("SELECT status || '|' || error || '|' || coalesce(summary, 'no summary') FROM scheduled_task_runs "
                   "WHERE task_id='workflow:w'"),
            "error|" + refusal + "|no summary");
  auto [ok, snapshots] = call("workflow_replay_snapshots");
  ASSERT_TRUE(ok);
  ASSERT_EQ(snapshots.size(), 1u) << snapshots.dump();
  EXPECT_EQ(snapshots[0]["status"], "error");
  EXPECT_EQ(snapshots[0]["error"], refusal);
  EXPECT_TRUE(snapshots[0]["outcome"].is_null());
}

// A scheduled run of the workflow replays as every replay does: its states are in the replay queue under
// the run's id, a stop of that run id reaches the replay while it acts on the desktop, and the tray's menu
// is rebuilt when the replay takes the desktop and when it gives it back.
TEST_F(WorkflowLibraryCommands, AScheduledReplayIsQueuedAndStopsByItsRunId) {
  auto refreshes = std::make_shared<std::atomic<int>>(0);
  scheduler::AutomationsRegistrations tray;
  tray.refresh_tray = [refreshes] { ++*refreshes; };
  schedule_workflow_w(std::move(tray));
  auto acting = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  services_->structured_replay = [acting, released, flags = flags_](const cua::ReplayWorkflow&, cua::RunObserver,
                                                                     cua::StepProgressSink, std::string,
                                                                     cua::WorkflowOrigin) -> Task<cua::ReplayRunResult> {
    acting->set_value();
    (void)released.wait_for(std::chrono::seconds(30));
    cua::ReplayRunReport report;
    report.summary = "Replayed workflow 'w'.";
    report.step_count = 1;
    report.completed = flags->stop.load() ? 0 : 1;
    report.ended_early = flags->stop.load();
    co_return report;
  };
  auto [completed, listener] = first_run_completed();

  auto [started, reply] = call("scheduled_run_now", {{"id", "workflow:w"}});
  ASSERT_TRUE(started) << reply.dump();
  const std::int64_t run_id = reply["run"]["id"].get<std::int64_t>();
  ASSERT_EQ(acting->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const int refreshed_at_start = refreshes->load();
  auto [listed, running] = call("workflow_replay_snapshots");
  const bool stopped = call("stop_replay", {{"runId", run_id}}).first && flags_->stop.load();
  release->set_value();
  EXPECT_EQ(completed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  app_->handle().unlisten(listener);

  ASSERT_TRUE(listed) << running.dump();
  ASSERT_EQ(running.size(), 1u) << running.dump();
  EXPECT_EQ(running[0]["runId"], run_id);
  EXPECT_EQ(running[0]["status"], "running");
  EXPECT_TRUE(stopped) << "the stop by run id reaches the scheduled replay";
  EXPECT_EQ(refreshed_at_start, 1);
  EXPECT_EQ(refreshes->load(), 2);
  EXPECT_EQ(column("SELECT status FROM scheduled_task_runs WHERE id=" + std::to_string(run_id)), "cancelled");
  auto [ok, finished] = call("workflow_replay_snapshots");
  ASSERT_TRUE(ok);
  ASSERT_EQ(finished.size(), 1u) << finished.dump();
  EXPECT_EQ(finished[0]["status"], "cancelled");
}

// A scheduled replay stopped before it takes the desktop, which then refuses it (the screen is locked),
// was stopped: its run and its queue entry both end "cancelled", with the stopped summary.
TEST_F(WorkflowLibraryCommands, AStoppedScheduledReplayThatThenFailsIsCancelledInTheRunAndTheQueue) {
  schedule_workflow_w();
  auto probing = std::make_shared<std::promise<void>>();
  auto probed = std::make_shared<std::once_flag>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  services_->input_desktop = [probing, probed, released] {
    std::call_once(*probed, [&] { probing->set_value(); });
    (void)released.wait_for(std::chrono::seconds(30));
    return platform::InputDesktop{.unlocked = false};
  };
  auto [completed, listener] = first_run_completed();

  auto [started, reply] = call("scheduled_run_now", {{"id", "workflow:w"}});
  ASSERT_TRUE(started) << reply.dump();
  const std::int64_t run_id = reply["run"]["id"].get<std::int64_t>();
  ASSERT_EQ(probing->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(call("stop_replay", {{"runId", run_id}}).first);
  release->set_value();
  EXPECT_EQ(completed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  app_->handle().unlisten(listener);

  EXPECT_EQ(column("SELECT status || '|' || coalesce(summary, 'no summary') FROM scheduled_task_runs WHERE id=" +
                   std::to_string(run_id)),
            "cancelled|Replay stopped.");
  auto [ok, finished] = call("workflow_replay_snapshots");
  ASSERT_TRUE(ok);
  ASSERT_EQ(finished.size(), 1u) << finished.dump();
  EXPECT_EQ(finished[0]["status"], "cancelled") << finished.dump();
  EXPECT_EQ(finished[0]["outcome"]["summary"], "Replay stopped.") << finished.dump();
  EXPECT_TRUE(finished[0]["error"].is_null()) << finished.dump();
}

// The editor's refusals reach the interface as their kind says: the description edit's as plain
// sentences, the agent-mode and variable edits' as agent errors, a failed save as an io error.
TEST_F(WorkflowLibraryCommands, StepEditFailuresCarryTheirKind) {
  const json variables = {{"name", "w"}, {"values", json::object()}};
  EXPECT_EQ(call("set_step_hint", {{"name", "w"}, {"index", 0}, {"hint", "x"}}),
            Answer(false, "this workflow has no editable steps (no sidecar)"));
  EXPECT_EQ(call("set_step_agent", {{"name", "w"}, {"indices", {0}}, {"promote", true}}),
            Answer(false, "agent error: this workflow has no replay track to edit"));
  EXPECT_EQ(call("fill_workflow_variables", variables), Answer(false, "agent error: this workflow has no replay track to fill in"));

  std::ofstream(skills_ / "w" / ".tavrin" / "workflow.json")
      << R"({"name":"w","steps":[{"app":"mousepad","actionType":"type","kind":"agent","promotedFrom":"parametric",)"
         R"("hint":"Type 42","instructionEdited":true}]})";
  EXPECT_EQ(call("set_step_agent", {{"name", "w"}, {"indices", {0}}, {"promote", false}}),
            Answer(false, "agent error: Edited instructions use computer use. Open the original workflow to restore "
                          "recorded behavior."));
  EXPECT_EQ(call("set_step_hint", {{"name", "w"}, {"index", 1}, {"hint", "x"}}), Answer(false, "step 1 is out of range"));

  // A folder where the save writes its temporary file makes every save fail.
  fs::create_directories(skills_ / "w" / ".tavrin" / "workflow.json.tmp");
  for (const auto& [command, args] : {std::pair<std::string, json>{"set_step_agent", {{"name", "w"}, {"indices", {0}}, {"promote", true}}},
                                      {"fill_workflow_variables", variables}}) {
    auto [ok, reply] = call(command, args);
    EXPECT_FALSE(ok) << command;
    EXPECT_TRUE(reply.is_string() && reply.get<std::string>().starts_with("io error: ")) << command << ": " << reply.dump();
  }
}

// An export names where its bundle goes with a full path: a relative one would land in the program's own
// working folder, out of sight of a caller elsewhere, so it is refused and nothing is written.
TEST_F(WorkflowLibraryCommands, AnExportToARelativePathIsRefused) {
  std::ofstream(skills_ / "w" / ".tavrin" / "workflow.json")
      << R"({"name": "w", "steps": [{"actionType": "click", "app": "x"}]})";
  const fs::path was = fs::current_path();
  fs::create_directories(home_.path() / "cwd");
  fs::current_path(home_.path() / "cwd");
  const Answer relative = call("export_workflow_skill",
                               {{"name", "w"}, {"destFile", "w.tavrinworkflow"}, {"redactions", json::array()}});
  const bool written = fs::exists(home_.path() / "cwd" / "w.tavrinworkflow");
  fs::current_path(was);
  EXPECT_EQ(relative, Answer(false, "destFile must be a full path: w.tavrinworkflow"));
  EXPECT_FALSE(written);

  const fs::path full = home_.path() / "w.tavrinworkflow";
  EXPECT_EQ(call("export_workflow_skill", {{"name", "w"}, {"destFile", full.string()}, {"redactions", json::array()}}),
            Answer(true, full.string()));
  EXPECT_TRUE(fs::exists(full));
}

// A decision's label is only a wish for the variable's name: one left out, or sent as null, still exports
// and shares; only the step and the choice itself are required.
TEST_F(WorkflowLibraryCommands, ARedactionWithoutALabelIsADecisionAllTheSame) {
  std::ofstream(skills_ / "w" / ".tavrin" / "workflow.json")
      << R"({"name": "w", "steps": [{"actionType": "type", "app": "x", "typedText": "hello there"},)"
         R"( {"actionType": "type", "app": "x", "typedText": "general kenobi"}]})";
  const fs::path dest = home_.path() / "w.tavrinworkflow";
  // As the interface's JSON text reads them: step numbers unsigned.
  const json decisions = json::parse(R"([{"stepIndex": 0, "redact": true, "label": null}, {"stepIndex": 1, "redact": false}])");
  EXPECT_EQ(call("export_workflow_skill", {{"name", "w"}, {"destFile", dest.string()}, {"redactions", decisions}}),
            Answer(true, dest.string()));
  EXPECT_TRUE(fs::exists(dest));

  // Sharing decodes the same list before its export; the headless test app has no window to share from.
  const auto shared = call("share_workflow_skill", {{"name", "w"}, {"redactions", decisions}}).second;
  ASSERT_TRUE(shared.is_string()) << shared.dump();
  EXPECT_EQ(shared.get<std::string>().find("label"), std::string::npos) << shared.dump();

  const auto [choice_ok, choice] = call("export_workflow_skill", {{"name", "w"},
                                                                  {"destFile", dest.string()},
                                                                  {"redactions", json::parse(R"([{"stepIndex": 0}])")}});
  EXPECT_FALSE(choice_ok);
  EXPECT_NE(choice.dump().find("missing field `redact`"), std::string::npos) << choice.dump();
}

// A name no saved workflow has is refused as such: the export would otherwise write, and answer as
// written, a bundle of nothing under the user's chosen file.
TEST_F(WorkflowLibraryCommands, AnExportOfAWorkflowNeverSavedIsRefused) {
  const fs::path dest = home_.path() / "typo.tavrinworkflow";
  EXPECT_EQ(call("export_workflow_skill", {{"name", "never-saved"}, {"destFile", dest.string()}, {"redactions", json::array()}}),
            Answer(false, "No saved workflow is named never-saved. list_workflows lists the saved ones by name."));
  EXPECT_FALSE(fs::exists(dest));
}

// The tray's Replay submenu follows the library as commands change it: an imported workflow, a copy and a
// new title show there at once.
TEST_F(WorkflowLibraryCommands, TheTrayOffersWhatIsImportedCopiedOrRetitledAtOnce) {
  std::ofstream(skills_ / "w" / ".tavrin" / "workflow.json") << R"({"name": "w", "steps": []})";
  const fs::path bundle = home_.path() / "w.tavrinworkflow";
  ASSERT_TRUE(call("export_workflow_skill", {{"name", "w"}, {"destFile", bundle.string()}, {"redactions", json::array()}}).first);
  ASSERT_EQ(call("delete_workflow", {{"name", "w"}}), Answer(true, nullptr));
  app_->handle().manage(std::make_shared<capture::CaptureState>());
  ASSERT_TRUE(install_tray(app_->handle()));
  const auto offered = [&] {
    std::vector<std::string> items;
    // Held for the loop: the menu lives in the snapshot.
    const auto snapshot = app_->handle().tray_by_id(kTrayId)->snapshot();
    EXPECT_TRUE(snapshot);
    if (!snapshot) return items;
    for (const platform::framework::MenuItem& item : snapshot->menu.items) {
      for (const platform::framework::MenuItem& child : item.items) items.push_back(child.id + "|" + child.text);
    }
    return items;
  };
  EXPECT_EQ(offered(), (std::vector<std::string>{"replay-no-workflows|No Workflows"}));

  ASSERT_TRUE(call("import_workflow_skill", {{"srcPath", bundle.string()}}).first);
  EXPECT_EQ(offered(), (std::vector<std::string>{"replay-workflow:w|Replay w"}));
  ASSERT_EQ(call("set_workflow_title", {{"name", "w"}, {"title", "Weekly"}}), Answer(true, nullptr));
  EXPECT_EQ(offered(), (std::vector<std::string>{"replay-workflow:w|Replay Weekly"}));
  ASSERT_EQ(call("fork_corrected_workflow", {{"name", "w"}, {"title", ""}, {"indices", json::array()}}),
            Answer(true, "w-2"));
  EXPECT_EQ(offered().size(), 2u);
}

// An import names what it reads with a full path too: a relative one would be read from the program's
// working folder, which may hold another bundle of that name than the caller's.
TEST_F(WorkflowLibraryCommands, AnImportFromARelativePathIsRefused) {
  const fs::path skill = home_.path() / "cwd" / "signup";
  fs::create_directories(skill / ".tavrin");
  std::ofstream(skill / "SKILL.md") << "---\nname: signup\ndescription: Signs up.\n---\n";
  std::ofstream(skill / ".tavrin" / "workflow.json")
      << R"({"name": "signup", "steps": [{"actionType": "click", "app": "x", "hint": "Press Save"}]})";
  const fs::path was = fs::current_path();
  fs::current_path(home_.path() / "cwd");
  const Answer relative = call("import_workflow_skill", {{"srcPath", "signup"}});
  fs::current_path(was);
  EXPECT_EQ(relative, Answer(false, "srcPath must be a full path: signup"));
  EXPECT_FALSE(fs::exists(skills_ / "signup"));

  const Answer full = call("import_workflow_skill", {{"srcPath", skill.string()}});
  EXPECT_TRUE(full.first) << full.second.dump();
  EXPECT_TRUE(fs::exists(skills_ / "signup"));
}

// A fork with instruction edits is refused as the agent's, before any folder is made; the revision it
// is checked against is the digest of the file's bytes, whatever their layout.
TEST_F(WorkflowLibraryCommands, StepEditForkRefusalsAreTheAgentsAndCheckTheFilesBytes) {
  const std::string text = R"({"name":"w","steps":[{"app":"mousepad","actionType":"click","kind":"parametric","hint":"Press OK"}]})";
  std::ofstream(skills_ / "w" / ".tavrin" / "workflow.json") << text;
  const std::string revision = sha256_hex(byte_view(text));
  // Indices as the interface's JSON reads them: unsigned.
  auto fork = [&](const std::string& expected, json edits) {
    return call("fork_workflow_with_step_edits",
                {{"name", "w"}, {"expectedRevision", expected}, {"title", "Copy"}, {"edits", std::move(edits)}});
  };
  const json one_edit = json::array({{{"index", 0u}, {"instruction", "Press Save"}}});
  std::string upper = revision;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(fork(upper, one_edit),
            Answer(false, "agent error: This workflow changed while you were editing. Reload it and review your changes "
                          "before saving."));
  EXPECT_EQ(fork(revision, json::array()), Answer(false, "agent error: Add at least one instruction edit before saving."));
  EXPECT_EQ(fork(revision, json::array({{{"index", 0u}, {"instruction", "a"}}, {{"index", 0u}, {"instruction", "b"}}})),
            Answer(false, "agent error: The draft contains duplicate step edits."));
  EXPECT_EQ(fork(revision, json::array({{{"index", 0u}, {"instruction", "  Press   OK "}}})),
            Answer(false, "agent error: Enter a changed, nonempty instruction for \"Press OK\"."));
  EXPECT_FALSE(fs::exists(skills_ / "Copy"));
  EXPECT_EQ(fork(revision, one_edit), Answer(true, "Copy"));
}


// A library folder that cannot be read fails both listings as a file system failure, not as a refusal.
// A scheduled run of the workflow waits as a replay started by hand does: the program's timing overrides
// shorten its agent's wait as they shorten a manual replay's.
TEST_F(WorkflowLibraryCommands, AScheduledReplayTakesTheProgramsTimingOverrides) {
  scheduler::AutomationsRegistrations none;
  (void)scheduler::register_automations_startup(app_->handle(), std::move(none));
  app_->handle().try_state<scheduler::AutomationServices>()->repair_latch->open();
  auto overrides = TimingOverrides::parse(R"({"cua_agent_wait_ms": 7})");
  ASSERT_TRUE(overrides);
  app_->handle().manage(std::make_shared<ProgramTimings>(ProgramTimings{.overrides = *overrides, .app = app_timings(*overrides)}));
  auto waits = std::make_shared<std::vector<std::int64_t>>();
  auto waits_mutex = std::make_shared<std::mutex>();
  services_->automation_agent = [real = services_->automation_agent, waits, waits_mutex](cua::AutomationAgentStart start) {
    {
      std::lock_guard lock(*waits_mutex);
      waits->push_back(start.wait_unit.count());
    }
    return real(std::move(start));
  };
  exec("INSERT INTO scheduled_tasks (id,title,prompt,repeat,timezone,created_at,updated_at,workflow_name) "
       "VALUES ('workflow:w','w','','manual','UTC',1,1,'w')");
  auto [completed, listener] = first_run_completed();
  auto [started, reply] = call("scheduled_run_now", {{"id", "workflow:w"}});
  ASSERT_TRUE(started) << reply.dump();
  EXPECT_EQ(completed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  app_->handle().unlisten(listener);
  EXPECT_TRUE(call("replay_workflow", {{"name", "w"}, {"context", ""}}).first);
  std::lock_guard lock(*waits_mutex);
  EXPECT_EQ(*waits, (std::vector<std::int64_t>{7, 7})) << "the scheduled run first, then the manual one";
}

// The workflow's automation run is told to stop only once its automation is gone: a run that recorded its
// own cancellation first would leave the deletion no unfinished run to report.
TEST_F(WorkflowLibraryCommands, DeletionSignalsTheAutomationRunAfterTheAutomationIsDeleted) {
  exec("INSERT INTO scheduled_tasks (id,title,prompt,repeat,timezone,created_at,updated_at,workflow_name) "
       "VALUES ('workflow:w','w','','manual','UTC',1,1,'w')");
  std::string tasks_at_signal = "<not signalled>";
  scheduler::running_runs().add("workflow:w", 7, [&] {
    tasks_at_signal = column("SELECT CAST(count(*) AS TEXT) FROM scheduled_tasks WHERE id='workflow:w'");
  });
  EXPECT_EQ(call("delete_workflow", {{"name", "w"}}), Answer(true, nullptr));
  scheduler::running_runs().remove("workflow:w", 7);
  EXPECT_EQ(tasks_at_signal, "0");
}

// A title change rewrites only the workflow's display title, trimmed, and retitles every automation of
// the workflow; a blank title falls back to the name.
TEST_F(WorkflowLibraryCommands, ATitleIsTrimmedOrRemovedAndRetitlesTheAutomations) {
  EXPECT_EQ(call("set_workflow_title", {{"name", "w"}, {"title", "x"}}),
            Answer(false, "this workflow has no editable title (no sidecar)"));
  std::ofstream(skills_ / "w" / ".tavrin" / "workflow.json")
      << R"({"name":"w","displayTitle":"Old","steps":[{"actionType":"type","app":"gedit","hint":"Type 42"}]})";
  exec("INSERT INTO scheduled_tasks (id,title,prompt,repeat,timezone,created_at,updated_at,workflow_name) VALUES "
       "('abc','Old','','manual','UTC',1,1,'w')");
  EXPECT_EQ(call("set_workflow_title", {{"name", "w"}, {"title", "  Weekly report  "}}), Answer(true, nullptr));
  auto [listed_ok, listed] = call("list_workflows_detailed");
  ASSERT_TRUE(listed_ok);
  EXPECT_EQ(listed[0]["title"], "Weekly report") << listed.dump();
  EXPECT_EQ(column("SELECT title FROM scheduled_tasks WHERE id='abc'"), "Weekly report");
  EXPECT_NE(column("SELECT CAST(updated_at AS TEXT) FROM scheduled_tasks WHERE id='abc'"), "1");
  std::ifstream steps(skills_ / "w" / ".tavrin" / "steps.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(steps), {}), "Workflow: w\n\n1. Type 42") << "steps untouched";

  EXPECT_EQ(call("set_workflow_title", {{"name", "w"}, {"title", " "}}), Answer(true, nullptr));
  std::ifstream file(skills_ / "w" / ".tavrin" / "workflow.json");
  EXPECT_FALSE(json::parse(file).contains("displayTitle"));
  EXPECT_EQ(column("SELECT title FROM scheduled_tasks WHERE id='abc'"), "w");

  EXPECT_EQ(call("delete_workflow", {{"name", "absent"}}), Answer(true, nullptr)) << "nothing to remove is no fault";
}

// Another writer is half-way through rewriting the workflow (a step's description changed) when the title
// changes: the title waits its turn and is set on what that writer saved, which stays.
TEST_F(WorkflowLibraryCommands, ATitleWaitsForARewriteInProgressAndKeepsIt) {
  const fs::path data = skills_ / "w" / ".tavrin";
  std::ofstream(data / "workflow.json") << R"({"name":"w","steps":[{"actionType":"type","app":"gedit","hint":"Type 42"}]})";
  ::tavrin::test::HeldFolderTurn held(data);
  ASSERT_TRUE(held.held());
  std::atomic<bool> done = false;
  Answer answer;
  std::thread retitle([&] {
    answer = call("set_workflow_title", {{"name", "w"}, {"title", "Weekly report"}});
    done = true;
  });
  EXPECT_TRUE(::tavrin::test::eventually([&] { return done.load() || held.waited_for(); }));
  std::ofstream(data / "workflow.json", std::ios::trunc)
      << R"({"name":"w","steps":[{"actionType":"type","app":"gedit","hint":"Type 43"}]})";
  held.release();
  retitle.join();
  EXPECT_EQ(answer, Answer(true, nullptr));
  std::ifstream file(data / "workflow.json");
  const json saved = json::parse(file);
  EXPECT_EQ(saved["displayTitle"], "Weekly report") << saved.dump();
  EXPECT_EQ(saved["steps"][0]["hint"], "Type 43") << saved.dump();
}

TEST_F(WorkflowLibraryCommands, AnUnreadableLibraryIsAnIoError) {
  fs::remove_all(skills_);
  std::ofstream(skills_) << "not a folder";
  for (const char* command : {"list_workflows", "list_workflows_detailed"}) {
    EXPECT_EQ(call(command), Answer(false, "io error: read " + skills_.string() + ": Not a directory")) << command;
  }
  fs::remove(skills_);
}

// The reading commands on what a library may hold: a sidecar alone, a name past the rule, a workflow
// that was never imported, and the pending imports taken twice.
TEST_F(WorkflowLibraryCommands, ReadingCommandsAnswerTheLibrarysEdgeCases) {
  fs::create_directories(skills_ / "only-sidecar" / ".tavrin");
  std::ofstream(skills_ / "only-sidecar" / ".tavrin" / "workflow.json") << R"({"name":"only-sidecar","steps":[]})";
  // The system's message alone, not the call and the profile path before it.
  EXPECT_EQ(call("read_workflow", {{"name", "only-sidecar"}}), Answer(false, "io error: No such file or directory"));
  const std::string long_name(65, 'a');
  EXPECT_EQ(call("read_workflow_sidecar", {{"name", long_name}}),
            Answer(false, "agent error: invalid workflow name \"" + long_name +
                              "\" (allowed: A-Z a-z 0-9 _ - . , 1..=64 chars, no leading dot)"));
  EXPECT_EQ(call("read_workflow_sidecar", {{"name", "w"}}), Answer(true, nullptr));
  EXPECT_EQ(call("workflow_import_provenance", {{"name", "w"}}), Answer(true, nullptr));
  EXPECT_EQ(call("acknowledge_workflow_import", {{"name", "w"}}), Answer(true, nullptr));
  EXPECT_FALSE(fs::exists(skills_ / "w" / ".tavrin" / "imported.json"));
  EXPECT_EQ(call("take_pending_workflow_imports"), Answer(true, json::array()));
  EXPECT_EQ(call("take_pending_workflow_imports"), Answer(true, json::array()));
}

// Acknowledging an import writes only inside the library: a workflow folder or .tavrin that is a link to
// another folder holding an import record is refused, and that record stays as it was.
TEST_F(WorkflowLibraryCommands, AcknowledgingAnImportNeverWritesThroughALink) {
  const std::string record = R"({"source":"s.zip","importedAt":"t","acknowledged":false})";
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside / ".tavrin");
  std::ofstream(outside / ".tavrin" / "imported.json") << record;
  fs::create_directory_symlink(outside, skills_ / "linked");
  fs::create_directories(skills_ / "marks-linked");
  fs::create_directory_symlink(outside / ".tavrin", skills_ / "marks-linked" / ".tavrin");
  for (const char* name : {"linked", "marks-linked"}) {
    auto [ok, reply] = call("acknowledge_workflow_import", {{"name", name}});
    EXPECT_FALSE(ok) << name;
    EXPECT_TRUE(reply.is_string() && reply.get<std::string>().starts_with("io error: ") &&
                reply.get<std::string>().ends_with(" is a symbolic link, not a private folder"))
        << name << ": " << reply.dump();
  }
  std::ifstream kept(outside / ".tavrin" / "imported.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), record);

  std::ofstream(skills_ / "w" / ".tavrin" / "imported.json") << record;
  EXPECT_EQ(call("acknowledge_workflow_import", {{"name", "w"}}), Answer(true, nullptr));
  EXPECT_EQ(call("workflow_import_provenance", {{"name", "w"}}),
            Answer(true, nlohmann::ordered_json::parse(R"({"source":"s.zip","importedAt":"t","acknowledged":true})")));

  // A cut record, which replay refuses, shows as an import awaiting review; the command approves it as a
  // record of the workflow's own, and the workflow then reads as approved.
  std::ofstream(skills_ / "w" / ".tavrin" / "imported.json", std::ios::trunc) << R"({"source":"s.zip","impor)";
  auto [shown, pending] = call("workflow_import_provenance", {{"name", "w"}});
  ASSERT_TRUE(shown && pending.is_object()) << pending.dump();
  EXPECT_EQ(pending.value("source", ""), "w");
  EXPECT_TRUE(pending.at("importedAt").is_string()) << pending.dump();
  EXPECT_EQ(pending.value("acknowledged", true), false);
  EXPECT_EQ(call("acknowledge_workflow_import", {{"name", "w"}}), Answer(true, nullptr));
  auto [read, approved] = call("workflow_import_provenance", {{"name", "w"}});
  ASSERT_TRUE(read && approved.is_object()) << approved.dump();
  EXPECT_EQ(approved.value("source", ""), "w");
  EXPECT_EQ(approved.value("acknowledged", false), true);
  std::ifstream rewritten(skills_ / "w" / ".tavrin" / "imported.json");
  const auto sound = cua::parse_import_provenance(std::string(std::istreambuf_iterator<char>(rewritten), {}));
  ASSERT_TRUE(sound);
  EXPECT_TRUE(sound->acknowledged);
}


// The editor reads the sidecar as the editable view does: a workflow.json that is a link shows and edits
// alike, and the edit is saved in the library in place of the link, never through it; a file that does
// not parse is reported on standard error by the edit as by the view.
TEST_F(WorkflowLibraryCommands, EditsReadTheSidecarAsTheViewDoes) {
  const std::string text = R"({"name":"w","steps":[{"app":"x","actionType":"click","kind":"parametric","hint":"Go"}]})";
  const fs::path outside = home_.path() / "outside.json";
  std::ofstream(outside) << text;
  const fs::path sidecar = skills_ / "w" / ".tavrin" / "workflow.json";
  fs::create_symlink(outside, sidecar);
  auto [shown, view] = call("read_workflow_sidecar", {{"name", "w"}});
  ASSERT_TRUE(shown && view.is_object()) << view.dump();
  auto [edited, saved] = call("set_step_hint", {{"name", "w"}, {"index", 0}, {"hint", "Went"}});
  ASSERT_TRUE(edited) << saved.dump();
  EXPECT_EQ(saved["steps"][0]["hint"], "Went");
  EXPECT_FALSE(fs::is_symlink(sidecar));
  std::ifstream kept(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), text);

  fs::remove(sidecar);
  std::ofstream(sidecar) << "{not json";
  testing::internal::CaptureStderr();
  EXPECT_EQ(call("set_step_hint", {{"name", "w"}, {"index", 0}, {"hint", "x"}}),
            Answer(false, "this workflow has no editable steps (no sidecar)"));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("cua: ignoring unparseable sidecar w/.tavrin/workflow.json ("), std::string::npos) << logged;
}


// Signed out (the account context is set once per process, hence a process of its own), the interface's
// poll of the snapshot list answers the empty list: there is no profile, so no replay of it.
class WorkflowReplaySnapshotsDeathTest : public testing_support::CommandApp {};

TEST_F(WorkflowReplaySnapshotsDeathTest, SignedOutTheListIsEmpty) {
  test::expect_nothing_wrong_in_own_process([this]() -> std::string {
    // The child ends with exit(), which skips the fixture's destructor and so its folder's removal.
    test::remove_at_exit(home_.path());
    if (!platform::set_account_context_signed_out()) return "the account context was already set\n";
    start_app("unused", [](platform::framework::AppBuilder& builder) {
      builder.manage(std::make_shared<cua::InProcessReplayQueue>());
    });
    const Answer answer = call("workflow_replay_snapshots");
    app_.reset();
    runtime_.stop();
    if (answer == Answer(true, nlohmann::ordered_json::array())) return "";
    return "answered " + std::string(answer.first ? "ok " : "failure ") + answer.second.dump() + "\n";
  });
}

// Signed out, the library's commands refuse as the library does: with the account text as an agent error.
TEST_F(WorkflowReplaySnapshotsDeathTest, SignedOutTheLibraryRefusesWithTheAgentsAccountText) {
  test::expect_nothing_wrong_in_own_process([this]() -> std::string {
    test::remove_at_exit(home_.path());
    if (!platform::set_account_context_signed_out()) return "the account context was already set\n";
    start_app("unused", [](platform::framework::AppBuilder&) {});
    const fs::path bundle = home_.path() / "some.tavrinworkflow";
    std::ofstream(bundle) << "PK";
    const std::vector<std::pair<std::string, json>> calls = {
        {"list_workflows", json::object()},
        {"list_workflows_detailed", json::object()},
        {"export_workflow_skill",
         {{"name", "w"}, {"destFile", (home_.path() / "out.tavrinworkflow").string()}, {"redactions", json::array()}}},
        {"import_workflow_skill", {{"srcPath", bundle.string()}}},
    };
    std::string wrong;
    for (const auto& [command, args] : calls) {
      const Answer answer = call(command, args);
      if (answer != Answer(false, "agent error: Sign in before accessing personal data")) {
        wrong += command + " answered " + (answer.first ? "ok " : "failure ") + answer.second.dump() + "\n";
      }
    }
    app_.reset();
    runtime_.stop();
    return wrong;
  });
}

// The test above, run in a process of its own, leaves nothing in the temporary folder: its child ends without
// the fixture's destructor.
TEST(WorkflowReplaySnapshotsOwnProcess, LeavesNoTemporaryFolderBehind) {
  test::TempDir temp("tavrin-own-process");
  const test::ProgramRun run = test::run_program(fs::read_symlink("/proc/self/exe"),
                                                 {"--gtest_filter=WorkflowReplaySnapshotsDeathTest.*"},
                                                 {{"TMPDIR", temp.path().string()}});
  EXPECT_EQ(run.status, 0u) << run.out << run.err;
  std::vector<std::string> left;
  for (const fs::directory_entry& each : fs::directory_iterator(temp.path())) left.push_back(each.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrin::app::commands
