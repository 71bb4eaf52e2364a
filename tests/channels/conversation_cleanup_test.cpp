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
  bool all_stopping_when_awaited = true;

  ConversationServiceOptions with = options();
  with.timings.exit_wait = std::chrono::milliseconds(50);
  with.supervise_workers = [&](SharedConversationService service) -> Task<void> {
    co_await wait_for_cancel(service->shutdown);
    for (const auto& other : started) all_stopping_when_awaited &= other->shutdown.cancelled();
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

  ::testing::internal::CaptureStderr();
  run_current_thread(shutdown_channel_conversations(app()));
  const std::string reported = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(reported.find("[channels] adapter cleanup failed: timed out\n"), std::string::npos) << reported;
  EXPECT_NE(reported.find("[channels] adapter cleanup failed: boom\n"), std::string::npos) << reported;
  EXPECT_EQ(reported.find("supervisor cleanup failed"), std::string::npos) << reported;
  EXPECT_EQ(order, (std::vector<std::string>{"adapter", "loop", "loop"}));
  EXPECT_TRUE(all_stopping_when_awaited);
  EXPECT_TRUE(run_current_thread(running->take_all()).empty());
  for (const auto& service : started) EXPECT_FALSE(service->supervisor_task.copy().valid());
}

TEST_F(ConversationTest, ExitWithNothingRunningReturns) {
  run_current_thread(shutdown_channel_conversations(app()));
  register_services();
  run_current_thread(shutdown_channel_conversations(app()));
}

}  // namespace
}  // namespace tavrin::channels
