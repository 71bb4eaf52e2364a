// The checks before an in-process replay touches the desktop: a stop asked before the start, and an
// imported workflow that nobody has approved yet.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include "cua/agent_run.hpp"
#include "cua/cua_fixture.hpp"
#include "cua/library/replay_start.hpp"
#include "cua/library/workflow_folders.hpp"
#include "cua/workflows.hpp"

namespace tavrin::cua::library {
namespace {

namespace fs = std::filesystem;

class ReplayStart : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = profile_.profile() / "skills" / "w" / ".tavrin";
    fs::create_directories(folder_);
    std::ofstream(folder_ / "steps.txt") << "Workflow: w\n\n1. Open";
  }
  ReplayRunResultText replay(CancelToken stop, std::string change = "") {
    // A locked screen: a run that got past its checks stops at the desktop gate.
    CuaServices services;
    services.replay_flags = flags_;
    services.input_desktop = [] { return platform::InputDesktop{.unlocked = false}; };
    return run_current_thread(run_replay_until_stopped(std::move(services), std::move(stop),
                                                       ReplayRequest{.name = "w", .change_request = std::move(change), .reasoning = std::nullopt, .require_away = false},
                                                       ReplayCallbacks{}));
  }

  testing::SignedInProfile profile_;
  fs::path folder_;
  std::shared_ptr<ReplayFlags> flags_ = std::make_shared<ReplayFlags>();
};

TEST_F(ReplayStart, AStopBeforeTheStartEndsAtOnce) {
  CancelToken stop;
  stop.cancel();
  ReplayRunResultText result = replay(stop, "  ");
  ASSERT_TRUE(std::holds_alternative<WorkflowReplayOutcome>(result));
  EXPECT_EQ(std::get<WorkflowReplayOutcome>(result),
            (WorkflowReplayOutcome{.summary = "Replay stopped.", .status = "cancelled", .run_mode = "exact"}));
  EXPECT_EQ(std::get<WorkflowReplayOutcome>(replay(stop, "add 5")).run_mode, "adjusted");
  EXPECT_FALSE(flags_->running.load()) << "the desktop was never taken";
}

TEST_F(ReplayStart, AnUnapprovedImportIsRefusedBeforeTheDesktop) {
  ASSERT_TRUE(write_import_provenance("w", ImportProvenance{"w.tavrinworkflow", "2026-01-02 03:04:05", false}));
  ReplayRunResultText refused = replay(CancelToken{});
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), "permission denied: Review and approve this imported workflow before running it");

  ASSERT_TRUE(write_import_provenance("w", ImportProvenance{"w.tavrinworkflow", "2026-01-02 03:04:05", true}));
  ReplayRunResultText approved = replay(CancelToken{});
  ASSERT_TRUE(std::holds_alternative<std::string>(approved));
  EXPECT_TRUE(std::get<std::string>(approved).starts_with("agent error: Screen unavailable"))
      << "an approved import goes on to the desktop: " << std::get<std::string>(approved);

  fs::remove(folder_ / "steps.txt");
  ReplayRunResultText missing = replay(CancelToken{});
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_TRUE(std::get<std::string>(missing).starts_with("io error: ")) << std::get<std::string>(missing);
}

// The structured runner learns whether the workflow came from a bundle: an approved import still runs
// as imported (its uploads are held to the narrower rule), the user's own recording as recorded.
TEST_F(ReplayStart, TheRunnerIsToldWhetherTheWorkflowWasImported) {
  std::ofstream(folder_ / "workflow.json") << R"({"name": "w", "steps": []})";
  std::vector<WorkflowOrigin> origins;
  auto replay_structured = [&] {
    CuaServices services;
    services.replay_flags = flags_;
    services.input_desktop = [] { return platform::InputDesktop{.unlocked = true}; };
    services.structured_replay = [&origins](const ReplayWorkflow&, RunObserver, StepProgressSink, std::string,
                                            WorkflowOrigin origin) -> Task<ReplayRunResult> {
      origins.push_back(origin);
      ReplayRunReport report;
      report.summary = "Replayed workflow 'w'.";
      co_return report;
    };
    return run_current_thread(run_replay_until_stopped(
        std::move(services), CancelToken{},
        ReplayRequest{.name = "w", .change_request = "", .reasoning = std::nullopt, .require_away = false},
        ReplayCallbacks{}));
  };
  replay_structured();
  ASSERT_TRUE(write_import_provenance("w", ImportProvenance{"w.tavrinworkflow", "2026-01-02 03:04:05", true}));
  replay_structured();
  EXPECT_EQ(origins, (std::vector<WorkflowOrigin>{WorkflowOrigin::recorded, WorkflowOrigin::imported}));
}

// Taking the desktop clears the stop flag that an earlier stop left raised; a stop of this very run that
// came while it still read its workflow must survive that, or the run clicks on after the user stopped it.
TEST_F(ReplayStart, AStopWhileTheRunReadsItsWorkflowStillStopsIt) {
  std::ofstream(folder_ / "workflow.json") << R"({"name": "w", "steps": [{"actionType": "click", "app": "x"}]})";
  CancelToken stop;
  int runs = 0;
  CuaServices services;
  services.replay_flags = flags_;
  services.input_desktop = [stop] {
    stop.cancel();  // the user presses stop just as the desktop is probed
    return platform::InputDesktop{.unlocked = true};
  };
  services.structured_replay = [&runs, flags = flags_](const ReplayWorkflow&, RunObserver, StepProgressSink,
                                                       std::string, WorkflowOrigin) -> Task<ReplayRunResult> {
    ++runs;
    ReplayRunReport report;
    report.summary = "Replayed workflow 'w'.";
    report.step_count = report.completed = 1;
    report.ended_early = flags->stop.load();
    co_return report;
  };
  ReplayRunResultText result = run_current_thread(run_replay_until_stopped(
      std::move(services), stop, ReplayRequest{.name = "w", .change_request = "", .reasoning = std::nullopt, .require_away = false}, ReplayCallbacks{}));
  ASSERT_TRUE(std::holds_alternative<WorkflowReplayOutcome>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<WorkflowReplayOutcome>(result).status, "cancelled") << "runner calls: " << runs;
  EXPECT_TRUE(flags_->stop.load());
  EXPECT_FALSE(flags_->running.load());
}

// A stop flag left raised by an earlier stop names no failure of this run: a refusal before the desktop
// is taken stays the refusal. A stop that breaks off a running structured replay is still a stop.
TEST_F(ReplayStart, ARefusalAfterAnEarlierStopIsReportedAsTheRefusal) {
  struct Case {
    const char* workflow;  // empty: none (the agent path, stopped by the locked screen)
    const char* error;
  };
  const Case cases[] = {
      {R"({"name": "w", "steps": [], "sourceHashes": {"/nonexistent/tavrin-source.pdf": "00"}})",
       "agent error: Workflow input file is missing: /nonexistent/tavrin-source.pdf"},
      {R"({"name": "w", "steps": [], "requiredVariables": [{"key": "k", "label": "K"}]})",
       "agent error: This workflow needs input values. Open it and fill in its required inputs before running it"},
      {"", "agent error: Screen unavailable"},
  };
  for (const Case& c : cases) {
    fs::remove(folder_ / "workflow.json");
    if (*c.workflow) std::ofstream(folder_ / "workflow.json") << c.workflow;
    flags_->stop.store(true);
    ReplayRunResultText result = replay(CancelToken{});
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.error;
    EXPECT_TRUE(std::get<std::string>(result).starts_with(c.error)) << std::get<std::string>(result);
  }

  fs::remove(folder_ / "workflow.json");
  std::ofstream(folder_ / "workflow.json") << R"({"name": "w", "steps": []})";
  CuaServices services;
  services.replay_flags = flags_;
  services.input_desktop = [] { return platform::InputDesktop{.unlocked = true}; };
  services.structured_replay = [flags = flags_](const ReplayWorkflow&, RunObserver, StepProgressSink, std::string,
                                                WorkflowOrigin) -> Task<ReplayRunResult> {
    flags->stop.store(true);  // the stop lands while the step runs, which then fails
    co_return std::unexpected(ReplayRunFailure{.message = "step 1 broke off"});
  };
  ReplayRunResultText stopped = run_current_thread(run_replay_until_stopped(
      std::move(services), CancelToken{}, ReplayRequest{.name = "w", .change_request = "", .reasoning = std::nullopt, .require_away = false}, ReplayCallbacks{}));
  ASSERT_TRUE(std::holds_alternative<WorkflowReplayOutcome>(stopped)) << std::get<std::string>(stopped);
  EXPECT_EQ(std::get<WorkflowReplayOutcome>(stopped),
            (WorkflowReplayOutcome{.summary = "Replay stopped.", .status = "cancelled", .run_mode = "exact"}));
}

// A workflow.json that does not read as a workflow is ignored whole, as its line on standard error says: its
// inputs and source files do not hold back the agent's replay of the step list.
TEST_F(ReplayStart, AnUnreadableWorkflowFileFallsBackToTheAgentWithoutItsChecks) {
  std::ofstream(folder_ / "workflow.json")
      << R"({"name": "w", "steps": "not a list", "requiredVariables": [{"key": "k", "label": "K"}],)"
      << R"( "sourceHashes": {"/nonexistent/tavrin-source.pdf": "00"}})";
  int runs = 0;
  CuaServices services;
  services.replay_flags = flags_;
  services.input_desktop = [] { return platform::InputDesktop{.unlocked = false}; };
  services.structured_replay = [&runs](const ReplayWorkflow&, RunObserver, StepProgressSink, std::string,
                                       WorkflowOrigin) -> Task<ReplayRunResult> {
    ++runs;
    co_return ReplayRunReport{};
  };
  ::testing::internal::CaptureStderr();
  ReplayRunResultText result = run_current_thread(run_replay_until_stopped(
      std::move(services), CancelToken{},
      ReplayRequest{.name = "w", .change_request = "", .reasoning = std::nullopt, .require_away = false},
      ReplayCallbacks{}));
  const std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(warned.find("falling back to agent replay") != std::string::npos) << warned;
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_TRUE(std::get<std::string>(result).starts_with("agent error: Screen unavailable"))
      << "the agent's run reaches the desktop gate: " << std::get<std::string>(result);
  EXPECT_EQ(runs, 0);
}

// The automation agent gives up a model call's retries once it sees the stop flag; the step's failure that
// follows is the stop, not an error of the run, even before the step's own stop poll has looked.
class StoppingAgent : public AutomationAgentRun {
 public:
  explicit StoppingAgent(std::shared_ptr<ReplayFlags> flags) : flags_(std::move(flags)) {}
  Task<Result<AgentStepOutcome>> step(std::uint32_t) override {
    flags_->stop.store(true);
    co_return fail("http error: model call failed");
  }

 private:
  std::shared_ptr<ReplayFlags> flags_;
};

TEST_F(ReplayStart, AnAgentStepThatFailsOnAStopEndsAsStopped) {
  CuaServices services;
  services.replay_flags = flags_;
  services.input_desktop = [] { return platform::InputDesktop{.unlocked = true}; };
  services.automation_agent = [flags = flags_](AutomationAgentStart) -> std::unique_ptr<AutomationAgentRun> {
    return std::make_unique<StoppingAgent>(flags);
  };
  ReplayRunResultText result = run_current_thread(run_replay_until_stopped(
      std::move(services), CancelToken{},
      ReplayRequest{.name = "w", .change_request = "", .reasoning = std::nullopt, .require_away = false},
      ReplayCallbacks{}, ReplayRunTimings{.agent_wait = std::chrono::milliseconds(1), .stop_poll = std::chrono::milliseconds(20)}));
  ASSERT_TRUE(std::holds_alternative<WorkflowReplayOutcome>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<WorkflowReplayOutcome>(result),
            (WorkflowReplayOutcome{.summary = "Replay stopped.", .status = "cancelled", .run_mode = "exact"}));
  EXPECT_FALSE(flags_->running.load());
}

// However the replay breaks, the worker answers a result, which the caller needs to finish the run with.
TEST_F(ReplayStart, AWorkerThatBreaksAnswersTheFailure) {
  CuaServices services;
  services.replay_flags = flags_;
  services.input_desktop = []() -> platform::InputDesktop { throw 42; };
  ReplayRunResultText result = run_current_thread(run_replay_on_worker(ReplayWorkerContext{
      .app = platform::framework::AppHandle(nullptr),
      .ticket = {},
      .services = std::move(services),
      .request = {.name = "w", .change_request = "", .reasoning = std::nullopt, .require_away = false},
      .stop = CancelToken{},
      .timings = {}}));
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_TRUE(std::get<std::string>(result).starts_with("replay task failed: ")) << std::get<std::string>(result);
  EXPECT_FALSE(flags_->running.load());
}

}  // namespace
}  // namespace tavrin::cua::library
