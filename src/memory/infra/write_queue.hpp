// The timeline write queue: every Time machine capture write goes through one bounded channel to one
// writer, which gathers the waiting operations into batches (up to 64, or what arrives within 100 ms
// of the first), applies each batch in one transaction on the timeline connection and answers every
// producer with its batch's outcome. A batch is all or nothing: one failing operation fails, and rolls
// back, only the batch that held it.
//
//   TimelineWriteQueue queue = start_write_queue(executor, timeline);
//   TimelineWriteOp op = InsertUiEvent{.timestamp = ts, .kind = "meeting_detected"};
//   Status stored = co_await submit_write_ops(queue, std::move(op));
//
// Build the operation before the co_await: GCC 12 destroys a temporary made inside a co_await expression
// twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/database_thread.hpp"
#include "memory/infra/ops.hpp"

namespace tavrin::memory {

inline constexpr std::size_t WRITE_QUEUE_CAPACITY = 1024;
inline constexpr std::size_t WRITE_BATCH_MAX_OPS = 64;
inline constexpr std::chrono::milliseconds WRITE_BATCH_MAX_WAIT{100};

// The queue's time budget, passed in so that a test decides when a batch closes.
struct WriteQueueTimings {
  // How long the writer goes on collecting after it received the first message of a batch.
  std::chrono::nanoseconds batch_max_wait{WRITE_BATCH_MAX_WAIT};
  // The writer's wait for what is left of that budget while nothing arrives; it ends early when a message
  // comes. The budget itself is measured on the queue's clock, so a test's clock moves with this wait.
  std::function<Task<void>(std::chrono::nanoseconds)> batch_wait = [](std::chrono::nanoseconds left) {
    return sleep_for(left);
  };
};

namespace write_queue_detail {
struct Channel;
struct Senders;
}  // namespace write_queue_detail

// The producers' handle: cheap to copy, every copy feeding the same writer. The writer ends once every
// copy is gone (or the queue is closed) and what was queued has been applied and answered.
class TimelineWriteQueue {
 public:
  // A handle with no writer behind it: every submission fails with "write queue is closed".
  TimelineWriteQueue() = default;
  explicit TimelineWriteQueue(std::shared_ptr<write_queue_detail::Senders> senders) : senders_(std::move(senders)) {}

  // Messages waiting in the channel for the writer.
  std::size_t queued() const;

  friend Task<Status> submit_write_ops(const TimelineWriteQueue& queue, TimelineWriteOp op);
  friend Task<void> close_write_queue(const TimelineWriteQueue& queue);

 private:
  std::shared_ptr<write_queue_detail::Channel> channel() const;

  std::shared_ptr<write_queue_detail::Senders> senders_;
};

// Creates the channel (room for WRITE_QUEUE_CAPACITY messages) and starts the writer, detached, on
// `executor`, with a second handle to the `timeline` connection and batches of WRITE_BATCH_MAX_OPS; the
// batches' time budget is measured on `clock`.
[[nodiscard]] TimelineWriteQueue start_write_queue(const Executor& executor, database::DatabaseHandle timeline,
                                                   WriteQueueTimings timings = {},
                                                   std::shared_ptr<const tavrin::Clock> clock = shared_real_clock());

// Sends `op` and waits for its batch's outcome. A full channel makes the call wait for room; nothing
// is dropped. Errors: "write queue is closed" (no writer takes messages any more; nothing written),
// "write queue ack dropped" (the writer went away before answering), or the batch's error,
// "write queue apply: apply batch: <database error>".
[[nodiscard]] Task<Status> submit_write_ops(const TimelineWriteQueue& queue, TimelineWriteOp op);

// At memory shutdown: refuses further submissions from every handle ("write queue is closed") and waits
// until the writer has applied and answered everything already queued and ended, so a clean exit loses
// no capture row.
[[nodiscard]] Task<void> close_write_queue(const TimelineWriteQueue& queue);

}  // namespace tavrin::memory
