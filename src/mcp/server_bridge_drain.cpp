#include "mcp/server_bridge_drain.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tavrin::mcp {

namespace {

std::mutex g_bridge_tasks_mutex;
std::vector<CancellationSignal>& bridge_tasks() {
  static std::vector<CancellationSignal> tasks;
  return tasks;
}

Task<void> await_all(std::vector<CancellationSignal> tasks) {
  for (const auto& task : tasks) co_await task.wait();
}

}  // namespace

void record_bridge_background_task(CancellationSignal finished) {
  std::lock_guard lock(g_bridge_tasks_mutex);
  // Only the MCP server mode drains the list; elsewhere the tasks that ended are dropped here, so the
  // list holds no more than the cancels still under way.
  std::erase_if(bridge_tasks(), [](const CancellationSignal& task) { return task.fired(); });
  bridge_tasks().push_back(std::move(finished));
}

Task<void> drain_bridge_background_tasks(std::chrono::steady_clock::duration deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<CancellationSignal> tasks;
  {
    std::lock_guard lock(g_bridge_tasks_mutex);
    tasks.swap(bridge_tasks());
  }
  if (tasks.empty()) co_return;
  auto waiting = await_all(std::move(tasks));
  auto expiry = sleep_for(deadline);
  (void)co_await (std::move(waiting) || std::move(expiry));
}

}  // namespace tavrin::mcp
