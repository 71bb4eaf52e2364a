#include "memory/infra/write_queue.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/channels.hpp"
#include "database/connection.hpp"

namespace tavrin::memory {

namespace write_queue_detail {

// One parked coroutine. `woken` (guarded by the channel's mutex) tells a waiter whose wait was cancelled
// whether it had already been handed a wake-up that it must pass on.
struct Waiter {
  AsyncEvent event;
  bool woken = false;
};

struct Message {
  TimelineWriteOp op;
  OneShotSender<Status> ack;
};

struct Channel {
  explicit Channel(std::size_t capacity) : capacity(capacity) {}

  const std::size_t capacity;
  AsyncEvent arrived;  // the writer's wake-up: a message came, or the channel closed

  std::mutex mutex;
  // State below is guarded by mutex.
  std::deque<Message> messages;
  bool open = true;           // false once every handle is gone or the queue was closed
  bool writer_alive = true;   // false once the writer's receiving side is gone
  std::deque<std::shared_ptr<Waiter>> room_waiters;  // producers waiting for room, oldest first
  std::vector<std::shared_ptr<Waiter>> end_waiters;  // close_write_queue calls waiting for the writer's end

  void wake_room_waiters_locked(std::size_t count) {
    while (count > 0 && !room_waiters.empty()) {
      auto waiter = std::move(room_waiters.front());
      room_waiters.pop_front();
      waiter->woken = true;
      waiter->event.set();
      --count;
    }
  }

  void close() {
    std::lock_guard lock(mutex);
    open = false;
    arrived.set();
    // Producers still waiting for room learn that none will come.
    wake_room_waiters_locked(room_waiters.size());
  }
};

// Every copy of a TimelineWriteQueue shares one; the last copy's going closes the channel.
struct Senders {
  explicit Senders(std::shared_ptr<Channel> channel) : channel(std::move(channel)) {}
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;
  ~Senders() { channel->close(); }

  const std::shared_ptr<Channel> channel;
};

// The writer's side. Its going (the writer ended, or its task was destroyed) refuses later submissions;
// messages still queued are dropped unanswered, so their producers get "write queue ack dropped".
struct Receiver {
  Receiver(std::shared_ptr<Channel> channel, std::shared_ptr<const tavrin::Clock> clock, WriteQueueTimings timings)
      : channel(std::move(channel)), clock(std::move(clock)), timings(std::move(timings)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    std::deque<Message> dropped;
    std::vector<std::shared_ptr<Waiter>> ended;
    {
      std::lock_guard lock(channel->mutex);
      channel->writer_alive = false;
      dropped.swap(channel->messages);
      ended.swap(channel->end_waiters);
      channel->wake_room_waiters_locked(channel->room_waiters.size());
    }
    for (auto& waiter : ended) waiter->event.set();
  }

  // Moves up to `limit` waiting messages into `batch`, waiting for the first one until `deadline` (or
  // without a limit). False when nothing came: the deadline passed, or the channel is closed and empty.
  Task<bool> receive(std::vector<Message>& batch, std::size_t limit,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
      {
        std::lock_guard lock(channel->mutex);
        if (!channel->messages.empty()) {
          std::size_t taken = 0;
          while (taken < limit && !channel->messages.empty()) {
            batch.push_back(std::move(channel->messages.front()));
            channel->messages.pop_front();
            ++taken;
          }
          channel->wake_room_waiters_locked(taken);
          co_return true;
        }
        if (!channel->open) co_return false;
      }
      if (!deadline) {
        (void)co_await channel->arrived.wait();  // only a cancellation fails it; the loop looks again
        continue;
      }
      const auto now = clock->monotonic_now();
      if (now >= *deadline) co_return false;
      // The wait's end is not an error here: the next round sees the deadline passed.
      using namespace boost::asio::experimental::awaitable_operators;
      (void)co_await (channel->arrived.wait() || timings.batch_wait(*deadline - now));
    }
  }

  const std::shared_ptr<Channel> channel;
  const std::shared_ptr<const tavrin::Clock> clock;
  const WriteQueueTimings timings;
};

}  // namespace write_queue_detail

namespace {

using namespace write_queue_detail;

Error closed_error() { return Error("write queue is closed"); }

// The batch in one deferred transaction on the connection's thread; rolled back at the first failure.
Status apply_batch(database::Connection& conn, const std::vector<TimelineWriteOp>& ops) {
  return database::with_deferred_transaction(conn, [&ops](database::Connection& c) -> Status {
    for (const TimelineWriteOp& op : ops) TAVRIN_RETURN_IF_ERROR(apply_write_ops(c, op));
    return {};
  });
}

Task<void> run_write_queue(database::DatabaseHandle timeline, std::unique_ptr<Receiver> receiver, std::size_t max_ops) {
  const std::chrono::nanoseconds max_wait = receiver->timings.batch_max_wait;
  for (;;) {
    std::vector<Message> batch;
    batch.reserve(max_ops);
    if (!co_await receiver->receive(batch, max_ops, std::nullopt)) co_return;
    // The deadline counts from when the writer took the first message, not from when it was sent.
    const auto deadline = receiver->clock->monotonic_now() + max_wait;
    while (batch.size() < max_ops && receiver->clock->monotonic_now() < deadline) {
      if (!co_await receiver->receive(batch, max_ops - batch.size(), deadline)) break;
    }

    std::vector<TimelineWriteOp> ops;
    ops.reserve(batch.size());
    for (Message& message : batch) ops.push_back(std::move(message.op));
    auto transaction = [ops = std::move(ops)](database::Connection& conn) { return apply_batch(conn, ops); };
    Status outcome = co_await timeline.call(std::move(transaction));
    if (!outcome) outcome = fail(std::move(outcome).error().add_context("apply batch").add_context("write queue apply"));
    // A producer that stopped waiting is skipped: its send finds no receiver.
    for (Message& message : batch) (void)message.ack.send(outcome);
  }
}

// Holds the handle while sending, as a sender would, so that the handles' going cannot close the queue
// under a producer that waits for room; the wait for the answer holds the channel only.
Task<Status> submit_on(std::shared_ptr<Senders> senders, TimelineWriteOp op) {
  if (!senders) co_return fail(closed_error());
  const std::shared_ptr<Channel> channel = senders->channel;
  auto [ack, answer] = make_one_shot<Status>();
  Message message{std::move(op), std::move(ack)};
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(channel->mutex);
      if (!channel->writer_alive || !channel->open) co_return fail(closed_error());
      if (channel->messages.size() < channel->capacity) {
        channel->messages.push_back(std::move(message));
        channel->arrived.set();
        break;
      }
      waiter = std::make_shared<Waiter>();
      channel->room_waiters.push_back(waiter);
    }
    Status woken = co_await waiter->event.wait();
    if (!woken) {
      std::lock_guard lock(channel->mutex);
      if (waiter->woken) {
        channel->wake_room_waiters_locked(1);  // the room it was given goes to the next in line
      } else {
        std::erase(channel->room_waiters, waiter);
      }
      co_return fail(std::move(woken).error());
    }
  }
  senders.reset();
  std::optional<Status> outcome = co_await answer.receive();
  if (!outcome) co_return fail("write queue ack dropped");
  co_return std::move(*outcome);
}

Task<void> wait_for_writer_end(std::shared_ptr<Channel> channel) {
  if (!channel) co_return;
  channel->close();
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(channel->mutex);
    if (!channel->writer_alive) co_return;
    channel->end_waiters.push_back(waiter);
  }
  (void)co_await waiter->event.wait();
}

}  // namespace

std::shared_ptr<Channel> TimelineWriteQueue::channel() const { return senders_ ? senders_->channel : nullptr; }

std::size_t TimelineWriteQueue::queued() const {
  if (!senders_) return 0;
  std::lock_guard lock(senders_->channel->mutex);
  return senders_->channel->messages.size();
}

TimelineWriteQueue start_write_queue(const Executor& executor, database::DatabaseHandle timeline,
                                     WriteQueueTimings timings, std::shared_ptr<const tavrin::Clock> clock) {
  auto channel = std::make_shared<Channel>(WRITE_QUEUE_CAPACITY);
  spawn(executor,
        run_write_queue(std::move(timeline), std::make_unique<Receiver>(channel, std::move(clock), std::move(timings)),
                        WRITE_BATCH_MAX_OPS),
        "timeline write queue");
  return TimelineWriteQueue(std::make_shared<Senders>(std::move(channel)));
}

// Not coroutines themselves: what they need is taken from the handle at the call, which the caller may
// drop while they run.
Task<Status> submit_write_ops(const TimelineWriteQueue& queue, TimelineWriteOp op) {
  return submit_on(queue.senders_, std::move(op));
}

Task<void> close_write_queue(const TimelineWriteQueue& queue) { return wait_for_writer_end(queue.channel()); }

}  // namespace tavrin::memory
