// One execution step of a conversation with a scripted agent runtime: settling turns an earlier run left
// running, the start-failure back-off and its final answer, the failure reply of a turn that never
// reached the runtime, and the typing indicator of an aborted step.
#include "channels/conversations/worker_step.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/task_handle.hpp"
#include "database/app/codex_threads.hpp"
#include "support/eventually.hpp"
#include "worker_fixture.hpp"

namespace tavrin::channels {
namespace {

using testing::kNow;
using test::eventually;

struct ScriptedRuntime {
  bool available = true;
  std::deque<bool> cleanups;  // answers of the stop confirmation, then true
  std::optional<std::string> stop_error;
  std::optional<std::string> start_error;
  std::function<Status(const ChannelTurnRun&)> execute = [](const ChannelTurnRun&) { return Status{}; };
  std::vector<std::string> stopped;
  int executions = 0;

  ChannelTurnRuntime record() {
    return {.available = [this] { return available; },
            .check_cleanup = [this](const std::string&) -> Result<bool> {
              if (cleanups.empty()) return true;
              bool answer = cleanups.front();
              cleanups.pop_front();
              return answer;
            },
            .stop_generation = [this](std::string generation) -> Task<Status> {
              stopped.push_back(generation);
              if (stop_error) co_return fail(*stop_error);
              co_return Status{};
            },
            .ensure_runtime = [this]() -> Task<Result<std::string>> {
              if (start_error) co_return fail(*start_error);
              co_return std::string("gen-2");
            },
            .execute_turn = [this](ChannelTurnRun run) -> Task<Status> {
              ++executions;
              co_return execute(run);
            },
            .plan_reply = {},
            .state = std::make_shared<TurnStepState>()};
  }
};

class WorkerStepTest : public testing::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    ASSERT_EQ(outcome(text_message("m-1", "hello")), AdmissionOutcome::Admitted);
    conversation = *run_current_thread(database::app::get_channel_conversation(
        db(), value("SELECT id FROM channel_conversations")));
    turn_id = value("SELECT id FROM channel_turns");
  }
  Status step() { return run_current_thread(run_queued_channel_turn(service, turn_runtime, conversation)); }
  std::string turn() { return value("SELECT status || ' ' || COALESCE(error,'NULL') FROM channel_turns"); }
  std::string replies() {
    return value("SELECT group_concat(payload, '|') FROM channel_deliveries WHERE kind='reply'");
  }

  ScriptedRuntime runtime;
  ChannelTurnRuntime turn_runtime = runtime.record();
  database::app::ChannelConversationRecord conversation;
  std::string turn_id;
};

const std::string kStepRobot = "\xF0\x9F\xA4\x96 ";

TEST_F(WorkerStepTest, AReadyTurnRunsOnceWithTypingAndItsStopHandleOnlyWhileItRuns) {
  bool registered_while_running = false;
  runtime.execute = [&](const ChannelTurnRun& run) {
    registered_while_running = service->turn_cancellations.copy().contains(run.turn.id);
    EXPECT_EQ(run.runtime_generation, "gen-2");
    EXPECT_EQ(run.turn.status, "running");
    return Status{};
  };
  ASSERT_TRUE(step());
  EXPECT_EQ(runtime.executions, 1);
  EXPECT_TRUE(registered_while_running);
  EXPECT_TRUE(service->turn_cancellations.copy().empty());
  EXPECT_EQ(value("SELECT status || ' ' || launch_id || ' ' || runtime_generation FROM channel_turns"),
            "running launch-1 gen-2");
  EXPECT_EQ(transport->typing, std::vector<std::string>{"chat-1"});

  // Its store row still says running, but the executor of this run owns it while its handle is there.
  service->turn_cancellations.with([&](auto& tokens) { tokens[turn_id] = CancelToken{}; });
  ASSERT_TRUE(step());
  EXPECT_EQ(turn(), "running NULL");
  EXPECT_TRUE(runtime.stopped.empty());
}

TEST_F(WorkerStepTest, AnAbortedStepStopsItsTypingIndicator) {
  std::atomic<bool> executing = false;
  turn_runtime.execute_turn = [&](ChannelTurnRun) -> Task<Status> {
    executing = true;
    co_await sleep_for(std::chrono::hours(1));
    co_return Status{};
  };
  const long idle = registration.use_count();
  auto step_task = [](SharedConversationService owner, ChannelTurnRuntime runtime,
                      database::app::ChannelConversationRecord record) -> Task<void> {
    (void)co_await run_queued_channel_turn(std::move(owner), std::move(runtime), std::move(record));
  };
  TaskHandle running = spawn_with_handle(executor(), step_task(service, turn_runtime, conversation), "step");
  ASSERT_TRUE(eventually([&] { return executing.load(); }));
  running.abort();
  running.join_blocking();
  // The typing loop holds the registration for as long as it runs.
  EXPECT_TRUE(eventually([&] { return registration.use_count() == idle; }));
}

TEST_F(WorkerStepTest, ATurnLeftRunningIsClosedAsInterruptedOnceItsRuntimeIsConfirmedStopped) {
  struct Case {
    const char* name;
    const char* generation;  // NULL: the turn never reached a runtime
    std::deque<bool> cleanups;
    std::optional<std::string> stop_error;
    std::vector<std::string> step_errors;  // one per step, "" for done; the last step closes the turn
  };
  const Case cases[] = {
      {"confirmed at once", "'gen-1'", {true}, {}, {""}},
      {"stopped now", "'gen-1'", {false, true}, {}, {""}},
      {"stop fails twice, then is confirmed", "'gen-1'", {false, false, false, true}, "stuck",
       {"stuck", "", ""}},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM channel_deliveries; DELETE FROM channel_messages");
    exec(std::string("UPDATE channel_turns SET status='running',error=NULL,finished_at=NULL,runtime_generation=") +
         c.generation);
    exec("UPDATE channel_conversations SET context_reset=0");
    ASSERT_TRUE(run_current_thread(
        database::app::record_codex_thread_mapping(db(), conversation.thread_id, "codex-1", kNow)));
    service->execution_backoff.with([](auto& table) { table.clear(); });
    runtime.cleanups = c.cleanups;
    runtime.stop_error = c.stop_error;
    for (std::size_t i = 0; i < c.step_errors.size(); ++i) {
      if (i + 1 == c.step_errors.size()) runtime.stop_error.reset();
      Status result = step();
      EXPECT_EQ(result ? "" : result.error().what(), c.step_errors[i]) << c.name << " step " << i;
      if (i + 1 < c.step_errors.size()) {
        EXPECT_EQ(turn(), "running NULL") << c.name;
        // A stuck stop is no runtime start failure: the conversation's next queued turn is not held back.
        EXPECT_FALSE(service->execution_backoff.copy().contains(conversation.id)) << c.name;
      }
    }
    EXPECT_EQ(turn(), std::string("interrupted ") + std::string(kRuntimeStoppedError)) << c.name;
    EXPECT_EQ(replies(), kStepRobot + std::string(kRuntimeStoppedReply)) << c.name;
    EXPECT_EQ(value("SELECT json FROM channel_messages ORDER BY seq DESC LIMIT 1"),
              "{\"id\":\"" + value("SELECT assistant_message_id FROM channel_turns") +
                  "\",\"metadata\":{\"channelOutcome\":\"interrupted\"},\"parts\":[],\"role\":\"assistant\"}")
        << c.name;
    EXPECT_EQ(value("SELECT COALESCE(model_json,'NULL') FROM channel_turns"), "NULL") << c.name;
    EXPECT_EQ(value("SELECT COUNT(*) FROM codex_threads"), "0") << c.name;
    EXPECT_EQ(value("SELECT context_reset FROM channel_conversations"), "1") << c.name;
  }
}

TEST_F(WorkerStepTest, ATurnLeftRunningWithoutARuntimeGenerationStaysRunning) {
  exec("UPDATE channel_turns SET status='running',runtime_generation=NULL");
  ASSERT_TRUE(run_current_thread(
      database::app::record_codex_thread_mapping(db(), conversation.thread_id, "codex-1", kNow)));
  const std::string messages = value("SELECT COUNT(*) FROM channel_messages");
  ASSERT_TRUE(step());
  ASSERT_TRUE(step());
  EXPECT_EQ(turn(), "running NULL");
  EXPECT_EQ(value("SELECT COUNT(*) FROM channel_deliveries WHERE kind='reply'"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM channel_messages"), messages);
  EXPECT_EQ(value("SELECT COUNT(*) FROM codex_threads"), "1");
  EXPECT_EQ(value("SELECT context_reset FROM channel_conversations"), "0");
  EXPECT_TRUE(runtime.stopped.empty());
  EXPECT_EQ(runtime.executions, 0);
}

TEST_F(WorkerStepTest, RuntimeStartFailuresBackOffAndAfterFifteenMinutesAnswerTheTurn) {
  runtime.start_error = "spawn failed";
  std::vector<std::int64_t> delays;
  const auto started = clock->monotonic_now();
  while (true) {
    Status result = step();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().what(), "spawn failed");
    if (value("SELECT COALESCE(media_error,'NULL') FROM channel_turns") != "NULL") break;
    const auto next = service->execution_backoff.copy().at(conversation.id).next_attempt;
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(next - clock->monotonic_now()).count());
    clock->advance(next - clock->monotonic_now());
    ASSERT_LT(delays.size(), 40u);
  }
  EXPECT_EQ(std::vector<std::int64_t>(delays.begin(), delays.begin() + 7),
            (std::vector<std::int64_t>{2, 4, 8, 16, 32, 60, 60}));
  EXPECT_GE(clock->monotonic_now() - started, std::chrono::seconds(900));
  EXPECT_EQ(value("SELECT status || ' ' || media_error FROM channel_turns"),
            "queued " + std::string(kRuntimeStartReply));
  EXPECT_EQ(runtime.executions, 0);

  // A start that works ends the series.
  exec("UPDATE channel_turns SET media_error=NULL");
  runtime.start_error.reset();
  ASSERT_TRUE(step());
  EXPECT_FALSE(service->execution_backoff.copy().contains(conversation.id));
}

TEST_F(WorkerStepTest, AFailureBeforeTheRuntimeHadTheInputIsAnsweredAndOneAfterItIsLeftToTheExecution) {
  runtime.execute = [](const ChannelTurnRun&) { return Status(fail("thread start failed")); };
  Status failed = step();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "thread start failed");
  EXPECT_EQ(turn(), "failed thread start failed");
  EXPECT_EQ(replies(), kStepRobot + std::string(kExecutionStartReply));
  EXPECT_NE(value("SELECT json FROM channel_messages ORDER BY seq DESC LIMIT 1").find("\"channelOutcome\":\"failed\""),
            std::string::npos);

  ASSERT_EQ(outcome(text_message("m-2", "again")), AdmissionOutcome::Admitted);
  runtime.execute = [](const ChannelTurnRun& run) {
    run.dispatched->store(true);
    return Status(fail("stream broke"));
  };
  Status after = step();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().what(), "stream broke");
  EXPECT_EQ(value("SELECT status FROM channel_turns WHERE text='again'"), "running");
}

// A failure reply whose save failed waits in the pending completions; the next step saves that same record,
// without running anything.
TEST_F(WorkerStepTest, AFailureReplyThatCouldNotBeSavedIsSavedByTheNextStep) {
  runtime.execute = [](const ChannelTurnRun&) { return Status(fail("thread start failed")); };
  exec("CREATE TRIGGER refuse_end BEFORE UPDATE OF status ON channel_turns WHEN NEW.status='failed' "
       "BEGIN SELECT RAISE(ABORT, 'disk busy'); END");
  Status failed = step();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "thread start failed") << "the save's own failure is dropped";
  EXPECT_EQ(turn(), "running NULL");
  EXPECT_TRUE(turn_runtime.state->pending_completions.copy().contains(turn_id));

  exec("DROP TRIGGER refuse_end");
  ASSERT_TRUE(step());
  EXPECT_EQ(turn(), "failed thread start failed");
  EXPECT_EQ(replies(), kStepRobot + std::string(kExecutionStartReply));
  EXPECT_FALSE(turn_runtime.state->pending_completions.copy().contains(turn_id));
  EXPECT_EQ(runtime.executions, 1);
}

TEST_F(WorkerStepTest, WithoutTheRuntimeOrAnAdapterNothingStarts) {
  // A turn left running reports the missing runtime and starts no back-off series of its own.
  exec("UPDATE channel_turns SET status='running',runtime_generation='gen-1'");
  runtime.available = false;
  Status running = step();
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().what(), std::string(kRuntimeMissingError));
  EXPECT_FALSE(service->execution_backoff.copy().contains(conversation.id));
  exec("UPDATE channel_turns SET status='queued',runtime_generation=NULL");

  runtime.available = false;
  Status missing = step();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), std::string(kRuntimeMissingError));
  EXPECT_EQ(turn(), "queued NULL");

  runtime.available = true;
  registration->cancellation.cancel();
  ASSERT_TRUE(step());
  EXPECT_EQ(turn(), "queued NULL");
  EXPECT_EQ(runtime.executions, 0);
}

}  // namespace
}  // namespace tavrin::channels
