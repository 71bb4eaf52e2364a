// The worker loop on a runtime of its own, with scripted workers in place of the turn execution and the
// attachment work: the execution permits, conversations without an adapter, the storage problem, the media
// limits and crashes, the authorization hold, the execution back-off, the rotation of the scans and the
// shutdown order.
#include "channels/conversations/worker_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <future>
#include <set>
#include <thread>

#include "channels/conversations/events.hpp"
#include "channels/store/attachments.hpp"
#include "core/task_handle.hpp"
#include "support/eventually.hpp"
#include "worker_fixture.hpp"

namespace tavrin::channels {
namespace {

using test::eventually;
using testing::kNow;

// Stand-ins for the turn execution and the attachment work; each records what it was started for and,
// while `hold` is set, waits until `release` is cancelled.
struct ScriptedWorkers {
  std::mutex mutex;
  std::vector<std::string> turns, deliveries, preparations, discoveries;  // guarded by mutex
  int running = 0, most_running = 0;                                      // guarded by mutex
  // Set by the test while the workers' threads read them.
  std::atomic<bool> hold = false;
  std::atomic<bool> crash = false;
  CancelToken release;

  Task<void> held() {
    if (hold) (void)co_await with_cancel(sleep_for(std::chrono::hours(1)), release);
  }
  std::size_t count(std::vector<std::string>& list) {
    std::lock_guard lock(mutex);
    return list.size();
  }

  ConversationWorkerServices services() {
    return {
        .run_queued_channel_turn = [this](SharedConversationService service,
                                          ChannelConversationRecord conversation) -> Task<Status> {
          {
            std::lock_guard lock(mutex);
            turns.push_back(conversation.id);
            most_running = std::max(most_running, ++running);
          }
          co_await held();
          {
            std::lock_guard lock(mutex);
            --running;
          }
          if (crash) throw std::runtime_error("turn crashed");
          auto done_work = [id = conversation.id](database::Connection& c) {
            return c.exec("UPDATE channel_turns SET status='completed',finished_at=1 WHERE conversation_id='" + id +
                          "' AND status IN ('queued','running')");
          };
          auto done = co_await service->database.call(std::move(done_work));
          co_return done;
        },
        .prepare_channel_attachment = [this](SharedConversationService service, std::shared_ptr<AdapterRegistration>,
                                             std::string, std::string attachment) -> Task<void> {
          {
            std::lock_guard lock(mutex);
            preparations.push_back(attachment);
          }
          // Claimed for this launch, as a real preparation does first.
          auto claim = [attachment, launch = service->launch_id, now = service->now_millis()](database::Connection& c) {
            return claim_attachment_for_preparation(c, attachment, launch, now);
          };
          (void)co_await service->database.call(std::move(claim));
          co_await held();
          if (crash) throw std::runtime_error("preparation crashed");
        },
        .discover_turn_attachments = [this](SharedConversationService, std::shared_ptr<AdapterRegistration>,
                                            std::string, DueDiscovery job) -> Task<void> {
          {
            std::lock_guard lock(mutex);
            discoveries.push_back(job.turn_id);
          }
          co_await held();
        },
        .deliver = [this](SharedConversationService, ChannelConversationRecord conversation,
                          std::shared_ptr<AdapterRegistration>) -> Task<Status> {
          std::lock_guard lock(mutex);
          deliveries.push_back(conversation.id);
          co_return Status{};
        },
    };
  }
};

class WorkerLoopTest : public testing::WorkerTest {
 protected:
  void TearDown() override { stop(); }

  void start() {
    runtime_.start(2);
    loop_ = spawn_with_handle(runtime_.executor(), supervise_conversation_workers(service, workers.services()), "loop");
  }
  // Ends the loop's task where it is, as an exit that does not wait for the shutdown does; the task
  // unwinds at its next step, which `let_go` lets it reach.
  template <class F>
  void abort_loop(F&& let_go) {
    loop_.abort();
    let_go();
    loop_.join_blocking();
    loop_ = {};
  }
  void stop() {
    if (!loop_.valid()) return;
    service->shutdown.cancel();
    loop_.join_blocking();
    loop_ = {};
    runtime_.stop();
  }
  // Scans on every poll, as the program's ticks would.
  template <class F>
  bool soon(F&& condition) {
    return eventually([&] {
      service->wake.set();
      return condition();
    });
  }
  std::string conversation(std::string chat, std::string text = "hello",
                           database::app::ChannelConversationIdentity identity = {}) {
    if (identity.platform.empty()) identity = ChannelStoreTest::chat(chat);
    auto admitted = admit(text_message("m-" + chat, std::move(text)), kNow, identity);
    EXPECT_TRUE(admitted && admitted->conversation_id);
    return admitted->conversation_id.value_or("");
  }

  ScriptedWorkers workers;

 private:
  Runtime runtime_;
  TaskHandle loop_;
};

TEST_F(WorkerLoopTest, FourExecutionWorkersRunAtOnceAndTheFifthStartsOnceAPermitIsFree) {
  for (int i = 0; i < 5; ++i) conversation("chat-" + std::to_string(i));
  workers.hold = true;
  start();
  ASSERT_TRUE(soon([&] { return workers.count(workers.turns) == 4; }));
  EXPECT_EQ(service->execution_permits->available(), 0);
  workers.hold = false;
  workers.release.cancel();
  ASSERT_TRUE(soon([&] { return workers.count(workers.turns) == 5; }));
  ASSERT_TRUE(soon([&] { return service->execution_permits->available() == 4; }));
  stop();
  EXPECT_EQ(workers.most_running, 4);
  EXPECT_EQ(std::set<std::string>(workers.turns.begin(), workers.turns.end()).size(), 5u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM channel_turns WHERE status='completed'"), "5");
}

TEST_F(WorkerLoopTest, WithoutAnAdapterOnlyATurnLeftRunningExecutesAndAMediaFailedTurnIsStillClosed) {
  auto elsewhere = [](std::string chat) {
    return database::app::ChannelConversationIdentity{
        .platform = "whatsapp", .account_id = "1@s.whatsapp.net", .external_id = std::move(chat), .display_name = "B"};
  };
  const std::string queued = conversation("q", "hello", elsewhere("q"));
  const std::string running = conversation("r", "hello", elsewhere("r"));
  const std::string failed = conversation("f", "hello", elsewhere("f"));
  exec("UPDATE channel_turns SET status='running' WHERE conversation_id='" + running + "'");
  exec("UPDATE channel_turns SET media_error='The file is gone.' WHERE conversation_id='" + failed + "'");
  start();
  ASSERT_TRUE(soon([&] {
    return value("SELECT status FROM channel_turns WHERE conversation_id='" + failed + "'") == "failed" &&
           workers.count(workers.turns) == 1;
  }));
  stop();
  EXPECT_EQ(workers.turns, std::vector<std::string>{running});
  EXPECT_TRUE(workers.deliveries.empty());
  EXPECT_EQ(value("SELECT status FROM channel_turns WHERE conversation_id='" + queued + "'"), "queued");
  EXPECT_EQ(value("SELECT COUNT(*) FROM channel_deliveries WHERE conversation_id='" + failed + "' AND kind='reply'"),
            "1");
}

TEST_F(WorkerLoopTest, AStorageProblemStartsNoMediaWorkAndAnswersTheWaitingTurnWithIt) {
  RemoteMessage message = text_message("m-1", "look");
  message.attachments.push_back(file("f-1"));
  ASSERT_EQ(outcome(message), AdmissionOutcome::Admitted);
  service->attachment_storage_problem.with([](auto& problem) { problem = std::string(kStorageCleanupNotice); });
  start();
  ASSERT_TRUE(soon([&] { return value("SELECT status FROM channel_turns") == "failed"; }));
  stop();
  EXPECT_TRUE(workers.preparations.empty());
  EXPECT_TRUE(workers.turns.empty());
  EXPECT_EQ(value("SELECT error FROM channel_turns"), std::string(kStorageCleanupNotice));
  EXPECT_EQ(value("SELECT COUNT(*) FROM channel_deliveries WHERE kind='reply'"), "1");
}

TEST_F(WorkerLoopTest, MediaTasksKeepToTwoPerConversationAndACrashedPreparationFailsItsAttachment) {
  RemoteMessage message = text_message("m-1", "three files");
  for (int i = 0; i < 3; ++i) message.attachments.push_back(file("f-" + std::to_string(i)));
  ASSERT_EQ(outcome(message), AdmissionOutcome::Admitted);
  workers.hold = true;
  workers.crash = true;
  start();
  ASSERT_TRUE(soon([&] { return workers.count(workers.preparations) == 2; }));
  const auto changes_before = changes(value("SELECT id FROM channel_conversations"));
  workers.release.cancel();
  ASSERT_TRUE(soon([&] {
    return value("SELECT COUNT(*) FROM channel_attachments WHERE status='failed' AND error='" +
                 std::string(kPreparationStoppedText) + "'") == "3";
  }));
  stop();
  EXPECT_EQ(std::set<std::string>(workers.preparations.begin(), workers.preparations.end()).size(), 3u);
  EXPECT_GT(changes(value("SELECT id FROM channel_conversations")), changes_before);
}

TEST_F(WorkerLoopTest, AHeldConversationStartsNothingUntilItsHoldHasPassed) {
  const std::string held = conversation("held");
  const auto until = clock->monotonic_now() + std::chrono::seconds(30);
  service->authorization_holds.with([&](auto& holds) { holds[held] = until; });
  start();
  const std::string free = conversation("free");
  ASSERT_TRUE(soon([&] { return workers.count(workers.turns) == 1; }));
  EXPECT_EQ(workers.turns, std::vector<std::string>{free});
  clock->advance(std::chrono::milliseconds(30'001));
  ASSERT_TRUE(soon([&] { return workers.count(workers.turns) == 2; }));
  stop();
  EXPECT_EQ(workers.turns.back(), held);
}

TEST_F(WorkerLoopTest, ABackedOffConversationStartsNoExecutionUntilItsNextAttemptIsDueButATurnLeftRunningDoes) {
  const std::string waiting = conversation("waiting");
  const std::string left = conversation("left");
  exec("UPDATE channel_turns SET status='running' WHERE conversation_id='" + left + "'");
  const auto next_attempt = clock->monotonic_now() + std::chrono::seconds(2);
  service->execution_backoff.with([&](auto& table) {
    for (const auto& id : {waiting, left}) {
      table[id] = ExecutionBackoff{.first_deferred = clock->monotonic_now(), .deferrals = 1, .next_attempt = next_attempt};
    }
  });
  start();
  const std::string free = conversation("free");
  ASSERT_TRUE(soon([&] { return workers.count(workers.turns) >= 2; }));
  EXPECT_EQ(std::set<std::string>(workers.turns.begin(), workers.turns.end()), (std::set<std::string>{free, left}));
  clock->advance(std::chrono::milliseconds(2'001));
  ASSERT_TRUE(soon([&] { return workers.count(workers.turns) == 3; }));
  stop();
  EXPECT_EQ(workers.turns.back(), waiting);
}

TEST_F(WorkerLoopTest, EachScanBeginsOneConversationFurtherOnInTheList) {
  // Every scan closes the media-failed head turn of each conversation in its order and publishes it.
  for (const char* chat : {"chat-a", "chat-b", "chat-c"}) {
    for (int i = 0; i < 4; ++i) {
      auto admitted = admit(text_message(std::string(chat) + "-" + std::to_string(i), "hello"), kNow,
                            ChannelStoreTest::chat(chat));
      ASSERT_TRUE(admitted && admitted->conversation_id);
    }
  }
  exec("UPDATE channel_turns SET media_error='The file is gone.'");
  auto listed = on_db([](database::Connection& c) { return database::app::list_channel_conversations(c, std::nullopt); });
  ASSERT_TRUE(listed && listed->size() == 3);
  const std::string a = (*listed)[0].id, b = (*listed)[1].id, c = (*listed)[2].id;

  std::mutex mutex;
  std::vector<std::string> published;  // guarded by mutex
  auto app = service->app();
  ASSERT_TRUE(app);
  const std::uint64_t listener = app->listen(std::string(kConversationChangedEvent), [&](const nlohmann::json& payload) {
    std::lock_guard lock(mutex);
    published.push_back(payload.value("conversationId", ""));
  });
  auto copy = [&] {
    std::lock_guard lock(mutex);
    return published;
  };
  start();
  ASSERT_TRUE(eventually([&] { return copy().size() == 12; }));
  stop();
  app->unlisten(listener);
  EXPECT_EQ(copy(), (std::vector<std::string>{a, b, c, b, c, a, c, a, b, a, b, c}));
}

TEST_F(WorkerLoopTest, ACrashedExecutionWorkerGivesItsPermitBackAndDropsItsTurnsTokens) {
  const std::string id = conversation("chat-1");
  const std::string turn = value("SELECT id FROM channel_turns");
  service->turn_cancellations.with([&](auto& tokens) { tokens[turn] = CancelToken{}; });
  workers.crash = true;
  start();
  ASSERT_TRUE(eventually([&] {
    return workers.count(workers.turns) >= 1 && service->execution_permits->available() == 4 &&
           service->turn_cancellations.copy().empty();
  }));
  stop();
  EXPECT_EQ(workers.turns.front(), id);
}

TEST_F(WorkerLoopTest, ShutdownCancelsRunningTurnsAndPreparationsBeforeItAbortsTheirTasks) {
  conversation("chat-1");
  CancelToken turn_token, preparation_token;
  service->turn_cancellations.with([&](auto& tokens) { tokens["t"] = turn_token; });
  service->preparation_cancellations.with([&](auto& tokens) { tokens["a"] = preparation_token; });
  workers.hold = true;
  start();
  ASSERT_TRUE(soon([&] { return workers.count(workers.turns) == 1; }));
  const auto changes_before = changes(value("SELECT id FROM channel_conversations"));
  stop();
  EXPECT_TRUE(turn_token.cancelled());
  EXPECT_TRUE(preparation_token.cancelled());
  EXPECT_EQ(service->turn_cancellations.copy().size(), 1u);  // the entries stay
  EXPECT_EQ(changes(value("SELECT id FROM channel_conversations")), changes_before);
  EXPECT_EQ(service->execution_permits->available(), 4);
}

// Aborted while a scan waits for the database, the loop takes its wake forwarding with it: once its task
// has ended, nothing of it holds the service or takes the service's wake-ups.
TEST_F(WorkerLoopTest, ALoopAbortedInTheMiddleOfAScanLeavesNoWakeForwardingBehind) {
  conversation("chat-1");
  const long held_before = service.use_count();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread blocker([&, released] {
    auto wait = [&](database::Connection&) -> Status {
      entered.set_value();
      released.wait();
      return {};
    };
    EXPECT_TRUE(service->database.connection().call_blocking(wait));
  });
  entered.get_future().wait();
  start();  // its first scan queues its calls behind the blocker
  service->wake.set();
  abort_loop([&] {
    release.set_value();
    blocker.join();
  });
  EXPECT_EQ(service.use_count(), held_before);
}

}  // namespace
}  // namespace tavrin::channels
