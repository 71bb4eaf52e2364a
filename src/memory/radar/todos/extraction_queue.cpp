#include "memory/radar/todos/extraction_queue.hpp"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::memory::radar::todos {

std::shared_ptr<RadarExtractionQueue> RadarExtractionQueue::make(Executor executor, Job job,
                                                                 std::function<AccountEpochs()> current) {
  return std::make_shared<RadarExtractionQueue>(std::move(executor), std::move(job), std::move(current));
}

RadarExtractionQueue::RadarExtractionQueue(Executor executor, Job job, std::function<AccountEpochs()> current)
    : executor_(std::move(executor)), job_(std::move(job)), current_(std::move(current)) {}

void RadarExtractionQueue::queue(AccountEpochs epochs) {
  std::lock_guard lock(mutex_);
  if (closed_ || epochs != current_()) return;
  pending_ = epochs;
  // The newest worker is the one the flag speaks of. Ended without looking again (its job threw), it left
  // the flag set: a new one starts, or no extraction would ever run again.
  const bool newest_running = !workers_.empty() && !workers_.back().finished();
  std::erase_if(workers_, [](const TaskHandle& worker) { return worker.finished(); });
  if (working_ && newest_running) return;
  working_ = true;
  // Started and kept under the lock, so that a close either finds this worker's handle or came first and
  // refused the request: no worker starts that the close does not wait for. The worker yields before its
  // first step, so the spawn never runs that step (which takes the lock) on this thread.
  workers_.push_back(spawn_with_handle(executor_, work(), "radar extraction queue"));
}

Task<void> RadarExtractionQueue::work() {
  std::shared_ptr<RadarExtractionQueue> self = shared_from_this();
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  while (true) {
    std::optional<AccountEpochs> next;
    {
      std::lock_guard lock(self->mutex_);
      next = std::exchange(self->pending_, std::nullopt);
      if (!next) {
        self->working_ = false;  // a request from now on starts a new worker
        co_return;
      }
    }
    co_await self->job_(*next);
  }
}

Task<void> RadarExtractionQueue::close() {
  std::vector<TaskHandle> workers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_.reset();
    workers = std::exchange(workers_, {});
  }
  for (const TaskHandle& worker : workers) worker.abort();
  for (const TaskHandle& worker : workers) co_await worker.join();
}

}  // namespace tavrin::memory::radar::todos
