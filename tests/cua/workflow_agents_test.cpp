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
#include "cua/replay_lease.hpp"
#include "cua/replay_queue.hpp"
#include "cua/replay_run.hpp"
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
  for (const Case& c : cases) EXPECT_EQ(serialize_replay_outcome(c.outcome), c.line);
  EXPECT_EQ(serialize_replay_outcome({"\xff", "success", "exact"}), std::nullopt);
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
    replay_stop_flag().store(false);
  }
  void TearDown() override {
    replay_stop_flag().store(false);
    replay_running_flag().store(false);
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

  // One agent step, its failure as the agent reads it.
  std::expected<AgentStepOutcome, std::string> step(HarnessAgentState& agent, std::uint32_t n, ProgressSink sink,
                                                    ReplayRunTimings timings = {}) {
    auto stepped = run_current_thread(run_agent_step(services_.harness, agent, n, std::move(sink), timings));
    if (!stepped) return std::unexpected(computer_use_error_text(stepped.error()));
    return std::move(*stepped);
  }

  testing::SignedInProfile profile_;
  CuaServices services_;
  std::deque<Outcome> script_;
  std::vector<json> sent_;
  int waits_ = 0;
};

TEST_F(ScriptedModel, TheAgentStepWarnsOnARepeatedScreenThenHalts) {
  HarnessAgentState agent = new_automation_agent_transcript();
  std::vector<std::string> progress;
  auto sink = [&](const std::string& line) { progress.push_back(line); };
  ReplayRunTimings quick{std::chrono::milliseconds(0), std::chrono::milliseconds(1)};
  for (int i = 0; i < 4; ++i) script_.push_back(call("wait", json::object(), "w" + std::to_string(i)));
  for (std::uint32_t n = 1; n <= 4; ++n) {
    auto stepped = step(agent, n, sink, quick);
    ASSERT_TRUE(stepped) << stepped.error();
    EXPECT_EQ(stepped->kind, AgentStepOutcome::Kind::next);
  }
  auto halted = step(agent, 5, sink, quick);
  ASSERT_TRUE(halted);
  EXPECT_EQ(halted->kind, AgentStepOutcome::Kind::halted);
  EXPECT_EQ(halted->text, "stuck in a loop: the screen kept repeating across 3 loop warnings without progress");
  EXPECT_EQ(sent_.size(), 4u) << "the halting step asks the model nothing";
  EXPECT_NE(std::find(progress.begin(), progress.end(), "Detected possible loop (1/3) — warning the model."),
            progress.end());
  EXPECT_NE(std::find(progress.begin(), progress.end(), "Detected possible loop (2/3) — warning the model."),
            progress.end());
  // Each request shows one current screen; earlier ones are gone from the history.
  const json& last = sent_.back()["messages"];
  int screens = 0;
  for (const json& m : last) {
    if (m["role"] == "user" && m["content"].get<std::string>().starts_with("Current screen of :\n")) ++screens;
  }
  EXPECT_EQ(screens, 1);
  EXPECT_EQ(sent_[0]["tool_choice"], "required");
  EXPECT_EQ(sent_[0]["reasoning"], (json{{"effort", "medium"}}));
  EXPECT_EQ(screen_fingerprint("").size(), 21u);
}

TEST_F(ScriptedModel, TheAgentStepRetriesOnlyRetryableFailuresAndReadsTheFirstCall) {
  HarnessAgentState agent = new_automation_agent_transcript();
  std::vector<std::string> progress;
  auto sink = [&](const std::string& line) { progress.push_back(line); };
  script_ = {failure("connection reset", true), failure("connection reset", true), failure("gone", true)};
  auto failed = step(agent, 1, sink);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("http error: gone")) << failed.error();
  EXPECT_EQ(progress, (std::vector<std::string>{"model call failed — retrying (1/2)", "model call failed — retrying (2/2)"}));
  EXPECT_EQ(waits_, 2);

  progress.clear();
  script_ = {failure("refused", false)};
  EXPECT_EQ(step(agent, 2, sink).error(), "http error: refused");
  EXPECT_TRUE(progress.empty()) << "no retry for a failure that is not retryable";

  Outcome two = call("done", json{{"summary", "All set"}});
  two->message["tool_calls"].push_back(two->message["tool_calls"][0]);
  two->message["tool_calls"][1]["function"]["name"] = "wait";
  script_ = {two};
  auto done = step(agent, 3, sink);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kind, AgentStepOutcome::Kind::finished);
  EXPECT_EQ(done->text, "All set");
  EXPECT_EQ(agent.transcript.messages.back()["tool_calls"].size(), 1u) << "only the first call is kept";

  script_ = {HarnessCompletionSuccess{json{{"role", "assistant"}, {"content", "hi"}}, std::nullopt, {}}};
  EXPECT_EQ(step(agent, 4, sink).error(), "agent error: no tool_calls in response");
}

class SavedWorkflowReplay : public ScriptedModel {
 protected:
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
      {"never-saved", false, "io error: "},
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
  replay_running_flag().store(true);
  EXPECT_EQ(replay("ready").error(), "agent error: an agent run is already in progress");
  replay_running_flag().store(false);
  EXPECT_TRUE(acquire_desktop_lock()) << "a refused run gives the desktop back";
  EXPECT_TRUE(sent_.empty());
}

TEST_F(SavedWorkflowReplay, TheAgentWorksThroughTheStepListUntilDoneOrStopped) {
  save("type-hello", nlohmann::ordered_json{{"name", "type-hello"}});
  replay_stop_flag().store(true);  // asked before the run: it does not stop this one
  script_ = {call("wait", json::object()), call("done", json{{"summary", "Typed hello."}})};
  auto replayed = replay("type-hello", "say goodbye instead");
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ(*replayed, (WorkflowReplayOutcome{"Typed hello.", "unknown", "adjusted"}));
  ASSERT_EQ(sent_.size(), 2u);
  const std::string goal = sent_[0]["messages"][1]["content"];
  EXPECT_TRUE(goal.starts_with("Goal: Workflow: type-hello\nRecorded at ")) << "the goal is the step list file";
  EXPECT_TRUE(goal.ends_with("\n\n1. Open Mousepad\n2. Type hello\n\nApply these changes while replaying the "
                             "workflow: say goodbye instead\nCurrent app: "))
      << goal;
  EXPECT_FALSE(replay_running_flag().load());
  EXPECT_TRUE(acquire_desktop_lock()) << "the desktop is given back";

  // A stop during a model call drops the step at once.
  sent_.clear();
  services_.harness.completion = [this](std::string, json body) -> Task<Outcome> {
    sent_.push_back(body);
    replay_stop_flag().store(true);
    co_await sleep_for(std::chrono::hours(1));
    co_return call("done", json{{"summary", "too late"}});
  };
  auto stopped = replay("type-hello");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, (WorkflowReplayOutcome{"Replay stopped.", "cancelled", "exact"}));

  // A workflow with no structured file is replayed from its step list alone.
  sent_.clear();
  fs::remove(profile_.profile() / "skills" / "type-hello" / ".tavrin" / "workflow.json");
  services_.harness.completion = [this](std::string, json body) -> Task<Outcome> {
    sent_.push_back(body);
    co_return call("done", json{{"summary", ""}});
  };
  EXPECT_EQ(replay("type-hello")->summary, "Done.");
}

TEST(StoppingReplays, OnlyTheCurrentProfilesRunningRunIsCancelled) {
  testing::SignedInProfile profile;
  const fs::path other = profile.profile().parent_path() / "someone-else";
  CancelToken mine;
  CancelToken theirs;
  CancelToken queued;
  {
    std::lock_guard lock(in_process_replay_queue().mutex);
    auto entry = [](fs::path owner, std::int64_t id, std::string status, CancelToken token) {
      InProcessReplayRun run{.profile = std::move(owner), .run_id = id, .snapshot = {}, .cancel = std::move(token)};
      run.snapshot.status = std::move(status);
      return run;
    };
    in_process_replay_queue().runs = {entry(other, 7, "running", theirs), entry(profile.profile(), 9, "ok", queued),
                                      entry(profile.profile(), 7, "running", mine)};
  }
  EXPECT_FALSE(cancel_in_process_replay(9)) << "a finished run is not running any more";
  EXPECT_FALSE(cancel_in_process_replay(8));
  EXPECT_TRUE(cancel_in_process_replay(7));
  EXPECT_TRUE(mine.cancelled());
  EXPECT_FALSE(theirs.cancelled());
  EXPECT_FALSE(queued.cancelled());
  {
    std::lock_guard lock(in_process_replay_queue().mutex);
    in_process_replay_queue().runs.clear();
  }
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
