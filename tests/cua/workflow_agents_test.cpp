// The agent side of the workflow modes against a scripted model: the automation agent's seed, the
// agent's step loop, a saved workflow's replay with its refusals and its stop, the outcome line, and
// stopping replays by run id.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "core/files.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/harness/context.hpp"
#include "cua/harness/transport.hpp"
#include "cua/runs/replay_lease.hpp"
#include "cua/runs/replay_queue.hpp"
#include "cua/runs/replay_run.hpp"
#include "cua/subprocess_ipc.hpp"
#include "cua/tool_error.hpp"
#include "cua/workflows.hpp"
#include "cua_fixture.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using Outcome = std::expected<HarnessCompletionSuccess, HarnessCompletionFailure>;
namespace fs = std::filesystem;

TEST(AutomationAgentSeed, FreshSeedsAreEqualAndShareNothing) {
  HarnessAgentState first = new_automation_agent_transcript();
  HarnessAgentState second = new_automation_agent_transcript();
  EXPECT_EQ(first.transcript.reasoning_effort, "medium");
  EXPECT_EQ(first.transcript.label, "");
  ASSERT_EQ(first.transcript.messages.size(), 1u);
  EXPECT_EQ(first.transcript.messages, second.transcript.messages);
  EXPECT_EQ(first.transcript.messages[0],
            (json{{"role", "system"},
                  {"content",
                   "You are a Linux automation agent. You see an application's accessibility tree and use tools to "
                   "interact with it.\n\nRules:\n"
                   "- Click links/buttons to navigate, type directly into text fields (no need to click the field "
                   "first)\n"
                   "- Use wait when the page appears not to have changed after an action\n"
                   "- Use switch_app to change which application you are controlling\n"
                   "- When the task is complete, call done\n"
                   "- Wait at least twice before concluding that the page is stuck. The page may be loading even if "
                   "the AX tree doesn't change.\n"
                   "- Never click the same element more than twice. If it's not working, try a different "
                   "approach."}}));
  first.transcript.messages.push_back(json{{"role", "user"}, {"content", "x"}});
  EXPECT_EQ(second.transcript.messages.size(), 1u);
  EXPECT_TRUE(first.goal.empty() && first.current_app.empty() && first.recent_screens.empty());
  EXPECT_EQ(automation_agent_system_message("Windows", "- extra\n").find("call done\n- extra\n- Wait"),
            automation_agent_system_message("Windows", "- extra\n").find("call done\n"));
}

TEST(ReplayOutcomeLine, KeysInOrderAndOnlyKnownCounts) {
  struct Case {
    WorkflowReplayOutcome outcome;
    std::string line;
  };
  const Case cases[] = {
      {{"Done", "unknown", "exact"}, R"({"summary":"Done","status":"unknown","runMode":"exact"})"},
      {{"a\nb", "success", "batch", 3, 0, 1},
       R"({"summary":"a\nb","status":"success","runMode":"batch","stepCount":3,"completedStepCount":0,"skippedStepCount":1})"},
      {{"x", "partial", "adjusted", std::nullopt, 2},
       R"({"summary":"x","status":"partial","runMode":"adjusted","completedStepCount":2})"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_outcome_json(c.outcome), c.line);
  // A window title with a bad byte in the summary: the replay ran, so its outcome is written all the same.
  EXPECT_EQ(write_outcome_json({"Saved \xff.txt", "success", "exact"}),
            "{\"summary\":\"Saved \xEF\xBF\xBD.txt\",\"status\":\"success\",\"runMode\":\"exact\"}");
}

// Answers each model call with the next scripted outcome; records what was sent.
class ScriptedModel : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.harness.completion = [this](std::string operation, json body) -> Task<Outcome> {
      EXPECT_EQ(operation, "cua");
      sent_.push_back(body);
      if (script_.empty()) {
        co_return std::unexpected(
            HarnessCompletionFailure{HarnessCompletionFailure::Kind::message, "unscripted", 0, {}});
      }
      Outcome next = script_.front();
      script_.pop_front();
      co_return next;
    };
    services_.harness.sleep = [this](std::chrono::milliseconds) -> Task<void> {
      ++waits_;
      co_return;
    };
    services_.input_desktop = testing::usable_input_desktop;
  }
  static Outcome call(const std::string& name, const json& arguments, const std::string& id = "c1") {
    json message{{"role", "assistant"},
                 {"content", nullptr},
                 {"tool_calls", json::array({json{{"id", id},
                                                  {"type", "function"},
                                                  {"function", {{"name", name}, {"arguments", arguments.dump()}}}}})}};
    return HarnessCompletionSuccess{std::move(message), std::nullopt, {}};
  }
  static Outcome failure(std::string text, bool retryable_backend) {
    HarnessCompletionFailure f;
    f.kind = retryable_backend ? HarnessCompletionFailure::Kind::backend : HarnessCompletionFailure::Kind::message;
    f.text = std::move(text);
    f.backend_kind = retryable_backend ? 1 : 0;
    return std::unexpected(f);
  }

  testing::SignedInProfile profile_;
  CuaServices services_;
  std::deque<Outcome> script_;
  std::vector<json> sent_;
  int waits_ = 0;
};

// The automation agent as the replay sees it: each step is the next scripted one; the run's start is kept.
class ScriptedAgentRun final : public AutomationAgentRun {
 public:
  using Step = std::function<Task<Result<AgentStepOutcome>>()>;
  explicit ScriptedAgentRun(std::deque<Step>& steps) : steps_(steps) {}
  Task<Result<AgentStepOutcome>> step(std::uint32_t) override {
    if (steps_.empty()) co_return fail(agent_failure("unscripted step"));
    Step next = std::move(steps_.front());
    steps_.pop_front();
    co_return co_await next();
  }

 private:
  std::deque<Step>& steps_;
};

class SavedWorkflowReplay : public ScriptedModel {
 protected:
  void SetUp() override {
    ScriptedModel::SetUp();
    services_.automation_agent = [this](AutomationAgentStart start) -> std::unique_ptr<AutomationAgentRun> {
      starts_.push_back(std::move(start));
      return std::make_unique<ScriptedAgentRun>(steps_);
    };
    services_.desktop_run_began = [this] { began_.push_back(services_.replay_flags->running.load()); };
  }
  std::vector<bool> began_;
  static ScriptedAgentRun::Step outcome(AgentStepOutcome::Kind kind, std::string text = "") {
    return [kind, text]() -> Task<Result<AgentStepOutcome>> { co_return AgentStepOutcome{kind, text}; };
  }
  std::deque<ScriptedAgentRun::Step> steps_;
  std::vector<AutomationAgentStart> starts_;
  void save(const std::string& name, nlohmann::ordered_json workflow) {
    ASSERT_TRUE(store_workflow_files(name, workflow, "1. Open Mousepad\n2. Type hello"));
  }
  std::expected<WorkflowReplayOutcome, std::string> replay(const std::string& name, const std::string& context = "",
                                                           bool away = false) {
    auto replayed = run_current_thread(run_saved_workflow_replay(
        services_, name, context, away, nullptr, {std::chrono::milliseconds(0), std::chrono::milliseconds(1)}));
    if (!replayed) return std::unexpected(computer_use_error_text(replayed.error()));
    return std::move(*replayed);
  }
};

TEST_F(SavedWorkflowReplay, RefusesBeforeAnyStepWhatCannotRun) {
  save("needs-input", nlohmann::ordered_json{{"name", "needs-input"}, {"steps", json::array()},
                                             {"requiredVariables", json::array({json{{"name", "amount"}}})}});
  save("lost-source", nlohmann::ordered_json{{"name", "lost-source"},
                                             {"sourceHashes", json{{"/nonexistent/receipt.pdf", "ab"}}}});
  save("ready", nlohmann::ordered_json{{"name", "ready"}});
  auto held = acquire_desktop_lock();
  ASSERT_TRUE(held);
  struct Case {
    std::string name;
    bool away;
    std::string error;
  };
  const Case cases[] = {
      {"../up", false, "agent error: invalid workflow name \"../up\""},
      {"never-saved", false, "agent error: no saved workflow is named \"never-saved\""},
      {"needs-input", false,
       "agent error: This workflow needs input values. Open it and fill in its required inputs before running it"},
      {"lost-source", false, "agent error: Workflow input file is missing: /nonexistent/receipt.pdf"},
      {"ready", false, "agent error: Desktop busy: another automation is using the screen"},
  };
  for (const Case& c : cases) {
    auto replayed = replay(c.name, "", c.away);
    ASSERT_FALSE(replayed) << c.name;
    EXPECT_TRUE(replayed.error().starts_with(c.error)) << replayed.error();
  }
  held = fail("released");
  EXPECT_EQ(replay("ready", "", true).error(), "agent error: Waiting until you are away from the computer");
  services_.replay_flags->running.store(true);
  EXPECT_EQ(replay("ready").error(), "agent error: an agent run is already in progress");
  services_.replay_flags->running.store(false);
  EXPECT_TRUE(acquire_desktop_lock()) << "a refused run gives the desktop back";
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(began_.empty()) << "no run that was refused took the desktop";
}

TEST_F(SavedWorkflowReplay, TheAgentWorksThroughTheStepListUntilDoneHaltedOrStopped) {
  using Kind = AgentStepOutcome::Kind;
  save("type-hello", nlohmann::ordered_json{{"name", "type-hello"}});
  services_.replay_flags->stop.store(true);  // asked before the run: it does not stop this one
  steps_ = {outcome(Kind::next), outcome(Kind::finished, "Typed hello.")};
  auto replayed = replay("type-hello", "say goodbye instead");
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ(*replayed, (WorkflowReplayOutcome{"Typed hello.", "unknown", "adjusted"}));
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_TRUE(starts_[0].goal.starts_with("Workflow: type-hello\nRecorded at ")) << "the goal is the step list file";
  EXPECT_TRUE(starts_[0].goal.ends_with("\n\n1. Open Mousepad\n2. Type hello\n\nApply these changes while replaying "
                                        "the workflow: say goodbye instead"))
      << starts_[0].goal;
  EXPECT_EQ(starts_[0].effort, "medium");
  EXPECT_EQ(began_, (std::vector<bool>{true})) << "told once, with the desktop taken";
  EXPECT_FALSE(services_.replay_flags->running.load());
  EXPECT_TRUE(acquire_desktop_lock()) << "the desktop is given back";

  steps_ = {outcome(Kind::halted, "stuck in a loop")};
  EXPECT_EQ(replay("type-hello").error(), "agent error: stuck in a loop");
  steps_ = {[]() -> Task<Result<AgentStepOutcome>> { co_return fail(http_failure("gone")); }};
  EXPECT_EQ(replay("type-hello").error(), "http error: gone");
  for (std::uint32_t n = 0; n < kAgentStepBudget; ++n) steps_.push_back(outcome(Kind::next));
  EXPECT_EQ(replay("type-hello").error(), "agent error: step budget 40 exhausted");

  // A stop during a step drops it at once.
  steps_ = {[flags = services_.replay_flags]() -> Task<Result<AgentStepOutcome>> {
    flags->stop.store(true);
    co_await sleep_for(std::chrono::hours(1));
    co_return AgentStepOutcome{Kind::finished, "too late"};
  }};
  auto stopped = replay("type-hello");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, (WorkflowReplayOutcome{"Replay stopped.", "cancelled", "exact"}));

  // A process without the agent refuses once the desktop could be taken, and gives it back.
  services_.automation_agent = nullptr;
  EXPECT_EQ(replay("type-hello").error(), "agent error: the automation agent is not available in this process");
  EXPECT_FALSE(services_.replay_flags->running.load());
  EXPECT_TRUE(sent_.empty()) << "the replay itself asks no model";
}

TEST(StoppingReplays, OnlyTheCurrentProfilesRunningRunIsCancelled) {
  testing::SignedInProfile profile;
  const fs::path other = profile.profile().parent_path() / "someone-else";
  CancelToken mine;
  CancelToken theirs;
  CancelToken queued;
  InProcessReplayQueue queue;
  {
    std::lock_guard lock(queue.mutex);
    auto entry = [](fs::path owner, std::int64_t id, std::string status, CancelToken token) {
      InProcessReplayRun run{.profile = std::move(owner), .run_id = id, .snapshot = {}, .cancel = std::move(token)};
      run.snapshot.status = std::move(status);
      return run;
    };
    queue.runs = {entry(other, 7, "running", theirs), entry(profile.profile(), 9, "ok", queued),
                  entry(profile.profile(), 7, "running", mine)};
  }
  EXPECT_FALSE(cancel_in_process_replay(queue, 9)) << "a finished run is not running any more";
  EXPECT_FALSE(cancel_in_process_replay(queue, 8));
  EXPECT_TRUE(cancel_in_process_replay(queue, 7));
  EXPECT_TRUE(mine.cancelled());
  EXPECT_FALSE(theirs.cancelled());
  EXPECT_FALSE(queued.cancelled());
}

TEST(StoppingReplays, AStopFileIsWrittenOnlyForTheLeaseHoldersExactRun) {
  testing::SignedInProfile profile;
  const fs::path ipc = profile.profile() / "cache" / "ipc";
  EXPECT_FALSE(request_replay_stop(41)) << "no lock file: no replay process";
  fs::create_directories(ipc);
  std::ofstream(ipc / "automation-replay.lock") << "";
  std::ofstream(ipc / "automation-replay.run") << "41";
  EXPECT_FALSE(request_replay_stop(41)) << "a free lock: nobody holds the lease";
  EXPECT_TRUE(platform::FileLock::try_acquire(ipc / "automation-replay.lock")->has_value()) << "and it stays free";

  auto held = platform::FileLock::try_acquire(ipc / "automation-replay.lock");
  ASSERT_TRUE(held && held->has_value());
  EXPECT_FALSE(request_replay_stop(42));
  std::ofstream(ipc / "automation-replay.run", std::ios::trunc) << "41\n";
  EXPECT_FALSE(request_replay_stop(41)) << "a line end is not the id";
  EXPECT_FALSE(fs::exists(ipc / "automation-replay-41.stop"));
  std::ofstream(ipc / "automation-replay.run", std::ios::trunc) << "41";
  EXPECT_TRUE(request_replay_stop(41));
  EXPECT_EQ(*read_file(ipc / "automation-replay-41.stop"), "stop");
}

}  // namespace
}  // namespace tavrin::cua
