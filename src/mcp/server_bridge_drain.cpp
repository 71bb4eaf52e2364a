#include "mcp/server_bridge_drain.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tavrin::mcp {

namespace {

Task<void> await_all(std::vector<CancellationSignal> tasks) {
  for (const auto& task : tasks) co_await task.wait();
}

}  // namespace

void BridgeBackgroundTasks::record(CancellationSignal finished) {
  std::lock_guard lock(mutex_);
  // Only the MCP server mode drains the list; elsewhere the tasks that ended are dropped here, so the
  // list holds no more than the cancels still under way.
  std::erase_if(tasks_, [](const CancellationSignal& task) { return task.fired(); });
  tasks_.push_back(std::move(finished));
}

Task<void> BridgeBackgroundTasks::drain(std::chrono::steady_clock::duration deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<CancellationSignal> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  if (tasks.empty()) co_return;
  auto waiting = await_all(std::move(tasks));
  auto expiry = sleep_for(deadline);
  (void)co_await (std::move(waiting) || std::move(expiry));
}

}  // namespace tavrin::mcp
