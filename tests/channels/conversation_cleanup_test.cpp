// The exit: adapters are cancelled and awaited before the services' worker loops, each wait is bounded,
// and what failed or outlasted its wait is reported.
#include "channels/conversations/supervisor.hpp"

#include <gtest/gtest.h>

#include "conversation_fixture.hpp"

namespace tavrin::channels {
namespace {

using testing::ConversationTest;
using testing::wait_for_cancel;

// Adapter bodies as plain coroutines: a lambda's captures would be gone once start() returned.
Task<void> quiet_adapter(CancelToken cancel, const std::vector<SharedConversationService>* services,
                         std::function<void(std::string)> note) {
  co_await testing::wait_for_cancel(cancel);
  bool any_stopping = false;
  for (const auto& service : *services) any_stopping |= service->shutdown.cancelled();
  note(any_stopping ? "adapter after a service" : "adapter");
}
Task<void> stuck_adapter(CancelToken /*ignored*/) { co_await sleep_for(std::chrono::hours(1)); }
Task<void> broken_adapter(CancelToken /*cancel*/) {
  co_await sleep_for(std::chrono::milliseconds(0));
  throw std::runtime_error("boom");
}

TEST_F(ConversationTest, ExitStopsAdaptersFirstThenEveryWorkerLoopWithBoundedWaits) {
  std::mutex mutex;
  std::vector<std::string> order;  // guarded by mutex
  auto note = [&](std::string what) {
    std::lock_guard guard(mutex);
    order.push_back(std::move(what));
  };
  std::vector<SharedConversationService> started;
  std::atomic<bool> all_stopping_when_awaited = true;  // the loops run on runtime threads

  ConversationServiceOptions with = options();
  // Long enough for a loop to wind down on a loaded machine; the stuck adapter waits it out once.
  with.timings.exit_wait = std::chrono::milliseconds(400);
  with.supervise_workers = [&](SharedConversationService service) -> Task<void> {
    co_await wait_for_cancel(service->shutdown);
    for (const auto& other : started) {
      if (!other->shutdown.cancelled()) all_stopping_when_awaited = false;
    }
    note("loop");
  };
  register_services(std::move(with));
  started.push_back(service());
  database_path_ = "/profile-b/data/app.sqlite";
  started.push_back(service());

  auto running = app().state<RunningChannelAdapters>();
  auto start = [&](std::string name, auto body) {
    CancelToken cancel;
    TaskHandle task = spawn_with_handle(app().executor(), body(cancel), name);
    run_current_thread(running->add({.name = std::move(name), .cancel = cancel, .task = std::move(task)}));
  };
  start("quiet", [&](CancelToken cancel) { return quiet_adapter(cancel, &started, note); });
  start("stuck", stuck_adapter);
  start("broken", broken_adapter);
  auto supervisor_table = [&]() -> Task<void> {
    note("supervisor's adapters");
    co_return;
  };
  run_current_thread(running->add_stopper(supervisor_table));

  ::testing::internal::CaptureStderr();
  run_current_thread(shutdown_channel_conversations(app()));
  const std::string reported = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(reported.find("[channels] adapter cleanup failed: stuck did not stop within 400 ms and was ended; "),
            std::string::npos)
      << reported;
  EXPECT_NE(reported.find("[channels] adapter cleanup failed: boom\n"), std::string::npos) << reported;
  EXPECT_EQ(reported.find("supervisor cleanup failed"), std::string::npos) << reported;
  EXPECT_EQ(order, (std::vector<std::string>{"supervisor's adapters", "adapter", "loop", "loop"}));
  EXPECT_TRUE(all_stopping_when_awaited);
  EXPECT_TRUE(run_current_thread(running->take_all()).empty());
  for (const auto& service : started) EXPECT_FALSE(service->supervisor_task.copy().valid());
}

// An adapter that ignores its cancel, holding something (a connection, say) until its task unwinds.
Task<void> holding_adapter(CancelToken /*ignored*/, std::shared_ptr<bool> released) {
  std::shared_ptr<void> held(nullptr, [released](void*) { *released = true; });
  co_await sleep_for(std::chrono::hours(1));
}

// The adapter runs on the exit's own thread, so it can unwind only while the exit waits for it.
Task<void> exit_past_a_holding_adapter(platform::framework::AppHandle app, std::shared_ptr<bool> released) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  RunningAdapter adapter;
  adapter.name = "holding";
  adapter.task = spawn_with_handle(executor, holding_adapter(adapter.cancel, released), "holding");
  co_await app.state<RunningChannelAdapters>()->add(std::move(adapter));
  co_await shutdown_channel_conversations(app);
  EXPECT_TRUE(*released) << "the task that outlasted its wait has unwound before the exit goes on";
}

TEST_F(ConversationTest, ExitEndsAnAdapterThatOutlastsItsWaitBeforeGoingOn) {
  ConversationServiceOptions with = options();
  with.timings.exit_wait = std::chrono::milliseconds(20);
  register_services(std::move(with));
  auto released = std::make_shared<bool>(false);
  ::testing::internal::CaptureStderr();
  run_current_thread(exit_past_a_holding_adapter(app(), released));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[channels] adapter cleanup failed: holding did not stop within 20 ms and was ended; a message it was "
            "still sending is checked with it after the next start and sent again only if it did not arrive\n");
}

TEST_F(ConversationTest, ExitWithNothingRunningReturns) {
  run_current_thread(shutdown_channel_conversations(app()));
  register_services();
  run_current_thread(shutdown_channel_conversations(app()));
}

}  // namespace
}  // namespace tavrin::channels
