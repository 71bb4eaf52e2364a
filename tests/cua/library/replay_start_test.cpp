// The checks before an in-process replay touches the desktop: a stop asked before the start, and an
// imported workflow that nobody has approved yet.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <variant>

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

}  // namespace
}  // namespace tavrin::cua::library
