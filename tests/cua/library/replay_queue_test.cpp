// The in-process replay queue and its run log: pruning that spares running runs, the snapshot's status
// words, owners kept apart, and the bounded log lines and events.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "cua/runs/replay_events.hpp"
#include "cua/runs/replay_queue.hpp"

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

}  // namespace
}  // namespace tavrin::cua
