// The queue of to-do extractions that Radar syncs ask for: one job runs at a time on its worker, at most
// one waits, and a newer request replaces the waiting one. A request made under account epochs that are
// no longer current is dropped (the Google account changed after its sync), and so is every request
// once the queue is closed, which the memory runtime does when it stops.
//
//   auto queue = RadarExtractionQueue::make(executor, run_after_sync_extraction, current_epochs);
//   queue->queue(sync_epochs);   // after a sync that asked for it
//   co_await queue->close();     // at shutdown: the waiting job dropped, the running one abandoned
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "memory/radar/account_epochs.hpp"

namespace tavrin::memory::radar::todos {

class RadarExtractionQueue : public std::enable_shared_from_this<RadarExtractionQueue> {
 public:
  // One extraction under the epochs of the sync that queued it; it reports its own failure.
  using Job = std::function<Task<void>(AccountEpochs epochs)>;

  // `current` reads the epochs now.
  static std::shared_ptr<RadarExtractionQueue> make(Executor executor, Job job,
                                                     std::function<AccountEpochs()> current);

  void queue(AccountEpochs epochs);
  [[nodiscard]] Task<void> close();

  RadarExtractionQueue(Executor executor, Job job, std::function<AccountEpochs()> current);

 private:
  Task<void> work();

  // Constant after construction.
  const Executor executor_;
  const Job job_;
  const std::function<AccountEpochs()> current_;
  // Below guarded by mutex_, which is never held across a job.
  std::mutex mutex_;
  std::optional<AccountEpochs> pending_;
  // Every worker not yet seen finished: one that has let a newer one start may still be unwinding, and
  // the close waits for it too.
  std::vector<TaskHandle> workers_;
  bool working_ = false;  // a worker runs and will look at `pending_` again
  bool closed_ = false;
};

}  // namespace tavrin::memory::radar::todos
