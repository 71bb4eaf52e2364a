// The in-process replay queue and its run log: pruning that spares running runs, the snapshot's status
// words, owners kept apart, the bounded log lines and events, and the replay's callbacks that fill them.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "cua/library/replay_start.hpp"
#include "cua/runs/replay_events.hpp"
#include "cua/runs/replay_queue.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::cua {
namespace {

const std::filesystem::path kOwner = "/profiles/u1";

ReplayRunTicket ticket(std::int64_t run_id, std::filesystem::path owner = kOwner) { return {std::move(owner), run_id}; }

WorkflowReplayOutcome outcome(std::string status) {
  return WorkflowReplayOutcome{.summary = "done", .status = std::move(status), .run_mode = "exact"};
}

// `running` runs first (ids 1…), then `finished` ones.
void fill(InProcessReplayQueue& queue, int running, int finished) {
  for (int i = 0; i < running + finished; ++i) {
    register_replay_run_in(queue, ticket(i + 1), "w", CancelToken{}, 100 + i);
    if (i >= running) {
      ASSERT_TRUE(finish_replay_run_in(queue, ticket(i + 1), outcome("success"), 200));
    }
  }
}

TEST(ReplayQueue, PruningKeepsRunningRunsAndFewerThanTwenty) {
  struct Case {
    const char* name;
    int running, finished;
    std::size_t after;
    std::int64_t oldest_id;
  } cases[] = {
      {"twenty finished", 0, 20, 20, 2},
      {"twenty running", 20, 0, 21, 1},
      {"nineteen, three running", 3, 16, 20, 1},
  };
  for (const Case& c : cases) {
    InProcessReplayQueue queue;
    fill(queue, c.running, c.finished);
    register_replay_run_in(queue, ticket(99), "w", CancelToken{}, 300);
    EXPECT_EQ(queue.runs.size(), c.after) << c.name;
    EXPECT_EQ(queue.runs.front().run_id, c.oldest_id) << c.name;
  }
}

TEST(ReplayQueue, FinishWordsTheStatusOnceAndOnlyForItsOwner) {
  InProcessReplayQueue queue;
  CancelToken token;
  ReplayRunSnapshot started = register_replay_run_in(queue, ticket(7), "invoice", token, 1000);
  register_replay_run_in(queue, ticket(7, "/profiles/u2"), "invoice", CancelToken{}, 1001);
  EXPECT_EQ(replay_snapshot_json(started).dump(),
            R"({"runId":7,"name":"invoice","status":"running","startedAt":1000,"finishedAt":null,"logs":[],)"
            R"("events":[],"outcome":null,"error":null})");

  EXPECT_FALSE(cancel_replay_run_in(queue, "/profiles/u3", 7));
  EXPECT_TRUE(cancel_replay_run_in(queue, "/profiles//u1", 7)) << "owners compare as paths";
  EXPECT_TRUE(token.cancelled());

  auto finished = finish_replay_run_in(queue, ticket(7), outcome("success"), 2000);
  ASSERT_TRUE(finished);
  EXPECT_EQ(replay_snapshot_json(*finished).dump(),
            R"({"runId":7,"name":"invoice","status":"ok","startedAt":1000,"finishedAt":2000,"logs":[],)"
            R"("events":[],"outcome":{"summary":"done","status":"success","runMode":"exact"},"error":null})");
  EXPECT_FALSE(finish_replay_run_in(queue, ticket(7), outcome("partial"), 3000)) << "a second finish finds none";

  auto failed = finish_replay_run_in(queue, ticket(7, "/profiles/u2"), std::string("agent error: busy"), 2500);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "error");
  EXPECT_EQ(failed->error, "agent error: busy");
  EXPECT_FALSE(failed->outcome);
  EXPECT_EQ(failed->finished_at, 2500);

  EXPECT_EQ(replay_snapshots_in(queue, kOwner).size(), 1u);
  EXPECT_TRUE(replay_snapshots_in(queue, "/profiles/none").empty());
}

TEST(ReplayRunLog, LinesAndEventsAreBoundedAndKeptApart) {
  InProcessReplayQueue queue;
  register_replay_run_in(queue, ticket(7), "invoice", CancelToken{}, 1000);
  for (int i = 1; i <= 1001; ++i) {
    ASSERT_TRUE(record_replay_event_in(queue, ticket(7), "workflow:replay-progress",
                                       progress_payload(7, "invoice", "line " + std::to_string(i))));
  }
  const StepProgress step{.index = 3, .count = 9, .phase = kPhaseDone, .mode = kModeAgentStep};
  for (int i = 0; i < 2001; ++i) {
    ASSERT_TRUE(record_replay_event_in(queue, ticket(7), "workflow:replay-step", step_payload(7, "invoice", step)));
  }
  const ReplayRunSnapshot& snapshot = queue.runs.back().snapshot;
  ASSERT_EQ(snapshot.logs.size(), 1000u);
  EXPECT_EQ(snapshot.logs.front(), "line 2");
  EXPECT_EQ(snapshot.logs.back(), "line 1001");
  ASSERT_EQ(snapshot.events.size(), 2000u);
  EXPECT_EQ(snapshot.events.front().event, "workflow:replay-step");
  EXPECT_EQ(snapshot.events.front().payload.dump(),
            R"({"runId":7,"name":"invoice","index":3,"total":9,"phase":"done","mode":"agent"})");

  ASSERT_TRUE(finish_replay_run_in(queue, ticket(7), outcome("unknown"), 2000));
  EXPECT_FALSE(record_replay_event_in(queue, ticket(7), "workflow:replay-progress", progress_payload(7, "invoice", "late")));
  EXPECT_EQ(queue.runs.back().snapshot.logs.back(), "line 1001") << "a finished run's log is frozen";
}

// The callbacks of two runs of one workflow at once: each records into its own entry and every call is
// emitted, also one after its run has finished.
TEST(ReplayRunLog, EachRunsCallbacksRecordIntoItsOwnEntryAndAlwaysEmit) {
  platform::framework::AppBuilder builder{platform::framework::AppConfig{}};
  const platform::framework::AppHandle app = builder.handle();
  auto queue = std::make_shared<InProcessReplayQueue>();
  app.manage(queue);
  std::vector<std::pair<std::string, nlohmann::json>> heard;
  for (const char* name : {"workflow:replay-progress", "workflow:replay-step", "workflow:replay-adjusted",
                           "workflow:replay-loop", "workflow:replay-loop-finished"}) {
    app.listen(name, [&heard, name](const nlohmann::json& payload) { heard.emplace_back(name, payload); });
  }
  register_replay_run_in(*queue, ticket(7), "invoice", CancelToken{}, 1000);
  register_replay_run_in(*queue, ticket(8), "invoice", CancelToken{}, 1001);
  library::ReplayCallbacks first = library::replay_run_callbacks(app, ticket(7), "invoice");
  library::ReplayCallbacks second = library::replay_run_callbacks(app, ticket(8), "invoice");

  first.progress("Step 1/9");
  first.steps(StepProgress{.index = 3, .count = 9, .phase = kPhaseDone, .mode = kModeAgentStep});
  first.adaptation.adjusted({}, {});
  ReplayWorkflow body;
  body.steps.resize(1);
  body.steps[0].hint = "Open it";
  body.steps[0].kind = StepKind::parametric;
  second.adaptation.loop_item(WorkflowLoop{.id = "files", .start = 2, .end = 5}, 0, 3, body);
  second.adaptation.loop_finished("files");

  const ReplayRunSnapshot& one = queue->runs[0].snapshot;
  EXPECT_EQ(one.logs, (std::vector<std::string>{"Step 1/9"}));
  ASSERT_EQ(one.events.size(), 2u) << "a progress line is no event";
  EXPECT_EQ(one.events[0].payload.dump(),
            R"({"runId":7,"name":"invoice","index":3,"total":9,"phase":"done","mode":"agent"})");
  EXPECT_EQ(one.events[1].event, "workflow:replay-adjusted");
  EXPECT_EQ(one.events[1].payload.dump(), R"({"runId":7,"name":"invoice","dispositions":[],"insertions":[]})");
  const ReplayRunSnapshot& two = queue->runs[1].snapshot;
  EXPECT_TRUE(two.logs.empty());
  ASSERT_EQ(two.events.size(), 2u);
  EXPECT_EQ(two.events[0].payload.dump(),
            R"({"runId":8,"name":"invoice","loopId":"files","index":0,"count":3,"start":2,"end":5,)"
            R"("body":[{"hint":"Open it","kind":"parametric"}]})");
  EXPECT_EQ(two.events[1].payload.dump(), R"({"runId":8,"name":"invoice","loopId":"files"})");
  EXPECT_EQ(heard.size(), 5u);

  ASSERT_TRUE(finish_replay_run_in(*queue, ticket(7), outcome("success"), 2000));
  first.progress("late");
  first.steps(StepProgress{.index = 4, .count = 9, .phase = kPhaseStarted, .mode = kModeDeterministic});
  ASSERT_EQ(heard.size(), 7u) << "a finished run's callbacks still reach the interface";
  EXPECT_EQ(heard[5], (std::pair<std::string, nlohmann::json>{
                          "workflow:replay-progress", {{"runId", 7}, {"name", "invoice"}, {"message", "late"}}}));
  EXPECT_EQ(queue->runs[0].snapshot.logs.size(), 1u) << "nor change its log";
  EXPECT_EQ(queue->runs[0].snapshot.events.size(), 2u);
}

}  // namespace
}  // namespace tavrin::cua
