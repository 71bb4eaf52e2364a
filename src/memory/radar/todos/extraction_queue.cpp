#include "memory/radar/todos/extraction_queue.hpp"

#include <utility>

namespace tavrin::memory::radar::todos {

std::shared_ptr<RadarExtractionQueue> RadarExtractionQueue::make(Executor executor, Job job,
                                                                 std::function<AccountEpochs()> current) {
  return std::make_shared<RadarExtractionQueue>(std::move(executor), std::move(job), std::move(current));
}

RadarExtractionQueue::RadarExtractionQueue(Executor executor, Job job, std::function<AccountEpochs()> current)
    : executor_(std::move(executor)), job_(std::move(job)), current_(std::move(current)) {}

void RadarExtractionQueue::queue(AccountEpochs epochs) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || epochs != current_()) return;
    pending_ = epochs;
    if (working_) return;
    working_ = true;
    generation = ++started_;
  }
  // Outside the lock: the spawn may begin the worker on this thread, and its first step takes the lock.
  TaskHandle worker = spawn_with_handle(executor_, work(), "radar extraction queue");
  std::lock_guard lock(mutex_);
  if (closed_) {
    worker.abort();  // closed while it started: the close found nothing to stop
    return;
  }
  // A worker that already ended and let a newer one start keeps no handle: the newer one's is the one the
  // close must stop.
  if (generation == started_) worker_ = std::move(worker);
}

Task<void> RadarExtractionQueue::work() {
  std::shared_ptr<RadarExtractionQueue> self = shared_from_this();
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
  TaskHandle worker;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_.reset();
    worker = std::exchange(worker_, TaskHandle{});
  }
  if (worker.valid()) {
    worker.abort();
    co_await worker.join();
  }
}

}  // namespace tavrin::memory::radar::todos
