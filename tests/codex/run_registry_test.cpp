#include "codex/run_registry.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_app_server_script.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

struct SentInterrupts {
  std::vector<std::pair<std::string, std::string>> sent;
  std::optional<std::string> failure;
};

RunRegistry registry_recording(const std::shared_ptr<SentInterrupts>& log) {
  RunRegistry registry;
  registry.set_interrupt_sender([log](const TurnBinding& binding) -> Task<Status> {
    log->sent.emplace_back(binding.thread_id, binding.turn_id);
    if (log->failure) co_return fail(*log->failure);
    co_return Status{};
  });
  return registry;
}

TurnBinding binding(std::string thread, std::string turn, std::string generation = "gen-1") {
  return TurnBinding{std::move(thread), std::move(turn), nullptr, std::move(generation)};
}

TEST(RunRegistry, OneRunPerChatThreadUntilTheGuardIsDropped) {
  RunRegistry registry;
  std::optional<Result<ThreadRunGuard>> first(begin_thread_run(registry, "chat-a"));
  ASSERT_TRUE(*first);
  CancelToken signal = run_cancel_token(**first);
  auto second = begin_thread_run(registry, "chat-a");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kRunBusyText);
  auto other = begin_thread_run(registry, "chat-b");
  ASSERT_TRUE(other) << "other chats are independent";

  EXPECT_FALSE(signal.cancelled());
  first.reset();
  EXPECT_TRUE(signal.cancelled()) << "dropping the guard triggers the signal even without a stop";
  EXPECT_TRUE(begin_thread_run(registry, "chat-a"));
  EXPECT_FALSE(run_cancel_token(*other).cancelled());
}

TEST(RunRegistry, AnEndHookRunsOnceWhenTheRunsGuardLetsGo) {
  RunRegistry registry;
  std::vector<std::optional<std::string>> ended;
  auto hook = [&ended](std::optional<TurnBinding> last) {
    ended.push_back(last ? std::optional<std::string>(last->thread_id) : std::nullopt);
  };
  EXPECT_FALSE(when_thread_run_ends(registry, "chat", hook)) << "no run, nothing to wait for";

  std::optional<Result<ThreadRunGuard>> run(begin_thread_run(registry, "chat"));
  ASSERT_TRUE(*run);
  ASSERT_TRUE(when_thread_run_ends(registry, "chat", hook));
  (void)bind_run_turn_now(**run, binding("agent-1", "turn-1"));
  EXPECT_TRUE(ended.empty());
  (**run).release();
  EXPECT_EQ(ended, (std::vector<std::optional<std::string>>{"agent-1"}));
  run.reset();
  EXPECT_EQ(ended.size(), 1u) << "a released guard's destruction runs nothing again";

  // A later run of the chat does not inherit the hook.
  auto later = begin_thread_run(registry, "chat");
  ASSERT_TRUE(later);
  later->release();
  EXPECT_EQ(ended.size(), 1u);
}

TEST(RunRegistry, InterruptBeforeTheTurnStartsIsPickedUpByTheBind) {
  auto log = std::make_shared<SentInterrupts>();
  RunRegistry registry = registry_recording(log);
  EXPECT_EQ(run_current_thread(interrupt_thread_run(registry, "none")), Result<bool>(false));

  auto guard = begin_thread_run(registry, "chat");
  ASSERT_TRUE(guard);
  EXPECT_EQ(run_current_thread(interrupt_thread_run(registry, "chat")), Result<bool>(true));
  EXPECT_TRUE(log->sent.empty()) << "nothing to interrupt yet";
  EXPECT_TRUE(run_stop_requested(*guard));
  EXPECT_TRUE(run_cancel_token(*guard).cancelled());

  BindOutcome bound = run_current_thread(bind_run_turn(*guard, binding("t1", "turn-1")));
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, Result<bool>(true));
  ASSERT_EQ(log->sent.size(), 1U);
  EXPECT_EQ(log->sent[0], std::make_pair(std::string("t1"), std::string("turn-1")));
  EXPECT_FALSE(begin_thread_run(registry, "chat")) << "a stopped run still holds the thread";
}

TEST(RunRegistry, BoundRunIsInterruptedAndAFailedInterruptStillStops) {
  auto log = std::make_shared<SentInterrupts>();
  RunRegistry registry = registry_recording(log);
  auto guard = begin_thread_run(registry, "chat");
  ASSERT_TRUE(guard);
  EXPECT_FALSE(run_current_thread(bind_run_turn(*guard, binding("t1", "turn-1"))));
  EXPECT_FALSE(run_stop_requested(*guard));

  log->failure = "app-server transport closed: app-server closed its output";
  auto outcome = run_current_thread(interrupt_thread_run(registry, "chat"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "could not interrupt the turn: app-server transport closed: app-server closed its output");
  EXPECT_TRUE(run_stop_requested(*guard));
  log->failure.reset();
  EXPECT_EQ(run_current_thread(interrupt_thread_run(registry, "chat")), Result<bool>(true))
      << "stopping again sends the interrupt again";
  EXPECT_EQ(log->sent.size(), 2U);
}

TEST(RunRegistry, InterruptBoundTurnMatchesThreadAndTurnOnly) {
  RunRegistry registry;
  auto a = begin_thread_run(registry, "chat-a");
  auto b = begin_thread_run(registry, "chat-b");
  ASSERT_TRUE(a && b);
  (void)run_current_thread(bind_run_turn(*a, binding("t1", "turn-1")));
  (void)run_current_thread(bind_run_turn(*b, binding("t2", "turn-2")));

  EXPECT_FALSE(interrupt_bound_turn(registry, "t1", "turn-2"));
  EXPECT_FALSE(interrupt_bound_turn(registry, "t9", "turn-1"));
  EXPECT_FALSE(run_stop_requested(*a));
  auto found = interrupt_bound_turn(registry, "t2", "turn-2");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->turn_id, "turn-2");
  EXPECT_TRUE(run_stop_requested(*b));
  EXPECT_FALSE(run_stop_requested(*a));
}

TEST(RunRegistry, CancelRunsForRuntimeByGeneration) {
  RunRegistry registry;
  auto old_run = begin_thread_run(registry, "old");
  auto current = begin_thread_run(registry, "current");
  auto unbound = begin_thread_run(registry, "unbound");
  ASSERT_TRUE(old_run && current && unbound);
  (void)run_current_thread(bind_run_turn(*old_run, binding("t1", "x", "gen-old")));
  (void)run_current_thread(bind_run_turn(*current, binding("t2", "y", "gen-new")));

  cancel_runs_for_runtime(registry, "gen-old");
  EXPECT_TRUE(run_stop_requested(*old_run));
  EXPECT_FALSE(run_stop_requested(*current));
  EXPECT_FALSE(run_stop_requested(*unbound));

  cancel_runs_for_runtime(registry, std::nullopt);
  EXPECT_TRUE(run_stop_requested(*current));
  EXPECT_TRUE(run_stop_requested(*unbound));
  EXPECT_TRUE(run_cancel_token(*unbound).cancelled());
}

TEST(RunRegistry, InterruptGoesThroughTheBoundClient) {
  test::TempDir temp;
  auto child = test::start_fake_app_server(
      temp.path(), nlohmann::json::array({{{"expect", "turn/interrupt"}, {"result", nlohmann::json::object()}},
                                          {{"expect", "never"}, {"result", nullptr}}}));
  ASSERT_TRUE(child) << child.error().what();
  Runtime runtime;
  runtime.start(1);
  auto started = start_app_server_client(runtime.executor(), std::move(child->stdout_pipe()),
                                         std::move(child->stdin_pipe()), "gen-7");
  RunRegistry registry;
  auto guard = begin_thread_run(registry, "chat");
  ASSERT_TRUE(guard);
  EXPECT_FALSE(run_current_thread(bind_run_turn(*guard, "t1", "turn-1", started.client)));
  EXPECT_EQ(run_current_thread(interrupt_thread_run(registry, "chat")), Result<bool>(true));
  const auto received = test::fake_app_server_received(temp.path());
  ASSERT_FALSE(received.empty());
  EXPECT_NE(received.front().find(R"("method":"turn/interrupt","params":{"threadId":"t1","turnId":"turn-1"})"),
            std::string::npos)
      << received.front();

  close_app_server_client(*started.client, "runtime stopped");
  auto closed = run_current_thread(interrupt_thread_run(registry, "chat"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "could not interrupt the turn: app-server transport closed: runtime stopped");
  cancel_runs_for_runtime(registry, "gen-7");
  (void)child->kill_group();
  started.reader.join_blocking();
}

}  // namespace
}  // namespace tavrin::codex
