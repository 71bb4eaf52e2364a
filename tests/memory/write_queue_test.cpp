#include "memory/infra/write_queue.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "timeline_schema.hpp"

namespace tavrin::memory {
namespace write_queue_test {

using namespace std::chrono_literals;

// Long enough that a batch closes only when it is full or the queue closes, never by its deadline.
const WriteQueueTimings kNoDeadline{.batch_max_wait = 24h};

// What the timeline connection committed: the number of ui_events rows of each committed transaction, and
// the transactions rolled back. Fed by SQLite's hooks on the connection's thread.
struct TransactionLog {
  std::mutex mutex;
  int pending = 0;
  std::vector<int> committed;
  int rolled_back = 0;

  static void on_update(void* self, int op, const char*, const char* table, sqlite3_int64) {
    auto* log = static_cast<TransactionLog*>(self);
    std::lock_guard lock(log->mutex);
    if (op == SQLITE_INSERT && std::string_view(table) == "ui_events") ++log->pending;
  }
  static int on_commit(void* self) {
    auto* log = static_cast<TransactionLog*>(self);
    std::lock_guard lock(log->mutex);
    log->committed.push_back(std::exchange(log->pending, 0));
    return 0;
  }
  static void on_rollback(void* self) {
    auto* log = static_cast<TransactionLog*>(self);
    std::lock_guard lock(log->mutex);
    log->pending = 0;
    ++log->rolled_back;
  }
};

// The producers' answers by producer: nothing yet, "" for success, or the error text.
class Answers {
 public:
  explicit Answers(std::size_t producers) : answers_(producers) {}
  void set(std::size_t producer, const Status& status) {
    std::lock_guard lock(mutex_);
    answers_[producer] = status ? "" : status.error().what();
    ++count_;
    changed_.notify_all();
  }
  // Waits until `n` producers have their answer. The producers still hold these answers while they wait,
  // so a wait that runs out ends the program.
  std::vector<std::optional<std::string>> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, test::kEventuallyLimit, [&] { return count_ >= n; })) {
      test::fail_waiting(std::to_string(n) + " producers' answers", test::kEventuallyLimit);
      test::abandon_test_program();
    }
    return answers_;
  }
  std::vector<std::optional<std::string>> wait_all() { return wait_for(answers_.size()); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<std::string>> answers_;
  std::size_t count_ = 0;
};

InsertUiEvent event(std::size_t n) { return InsertUiEvent{.timestamp = "t", .kind = "k", .metadata = std::to_string(n)}; }

class TimelineWriteQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start(1);  // producers and writer on one thread: submissions enter the channel in spawn order
    auto opened = database::DatabaseHandle::open(":memory:");
    ASSERT_TRUE(opened) << opened.error().what();
    timeline_ = std::move(*opened);
    auto prepare = [this](database::Connection& c) -> Status {
      TAVRIN_RETURN_IF_ERROR(testing::migrate_timeline_schema(c));
      sqlite3_update_hook(c.raw(), &TransactionLog::on_update, &log_);
      sqlite3_commit_hook(c.raw(), &TransactionLog::on_commit, &log_);
      sqlite3_rollback_hook(c.raw(), &TransactionLog::on_rollback, &log_);
      return {};
    };
    ASSERT_TRUE(timeline_->call_blocking(prepare));
  }
  void TearDown() override {
    if (timeline_) (void)timeline_->close();  // before the log its hooks write to
  }

  template <class T>
  T run(Task<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    spawn(runtime_.executor(), [](Task<T> inner, std::shared_ptr<std::promise<T>> out) -> Task<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        out->set_value();
      } else {
        out->set_value(co_await std::move(inner));
      }
    }(std::move(task), done));
    return test::get_or_abandon(result, "a task on the runtime to end");
  }

  // Starts one producer per op on the runtime, each submitting its op and recording the answer; then
  // drops `queue` unless told to keep it. Returns the number of messages waiting in the channel once all
  // producers have started.
  std::size_t produce(std::optional<TimelineWriteQueue>& queue, std::vector<TimelineWriteOp> ops, Answers& answers,
                      bool keep_queue = false) {
    auto drive = [](TimelineWriteQueue* queue, std::vector<TimelineWriteOp> ops, Answers* answers) -> Task<std::size_t> {
      auto executor = co_await boost::asio::this_coro::executor;
      for (std::size_t i = 0; i < ops.size(); ++i) {
        auto record = [](Task<Status> submission, Answers* answers, std::size_t i) -> Task<void> {
          answers->set(i, co_await std::move(submission));
        };
        // Each producer runs at once up to its first wait, so it has sent before the next one starts.
        spawn(executor, record(submit_write_ops(*queue, std::move(ops[i])), answers, i));
      }
      co_return queue->queued();
    };
    std::size_t waiting = run(drive(&*queue, std::move(ops), &answers));
    if (!keep_queue) run([](std::optional<TimelineWriteQueue>* q) -> Task<void> { q->reset(); co_return; }(&queue));
    return waiting;
  }

  std::vector<int> committed() {
    std::lock_guard lock(log_.mutex);
    return log_.committed;
  }
  int rolled_back() {
    std::lock_guard lock(log_.mutex);
    return log_.rolled_back;
  }
  std::string stored_events() {
    auto read = [](database::Connection& c) {
      return c.query_text("SELECT coalesce(group_concat(metadata, ','), '') FROM (SELECT metadata FROM ui_events ORDER BY id)");
    };
    auto text = timeline_->call_blocking(read);
    return text ? *text : "error: " + text.error().what();
  }
  static std::string numbers(std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (out.empty() ? "" : ",") + std::to_string(i);
    return out;
  }

  TransactionLog log_;  // before the connection that writes to it
  Runtime runtime_;
  std::optional<database::DatabaseHandle> timeline_;
};

TEST_F(TimelineWriteQueueTest, ManyProducersAreAnsweredFromFewTransactionsInArrivalOrder) {
  std::optional<TimelineWriteQueue> queue = start_write_queue(runtime_.executor(), *timeline_, kNoDeadline);
  std::vector<TimelineWriteOp> ops;
  for (std::size_t i = 0; i < 200; ++i) ops.push_back(event(i));
  Answers answers(200);
  // Every handle gone while 200 messages wait: they are still applied, the last batch at the closure.
  EXPECT_EQ(produce(queue, std::move(ops), answers), 200u);
  for (const auto& answer : answers.wait_all()) EXPECT_EQ(answer, "");
  EXPECT_EQ(committed(), (std::vector<int>{64, 64, 64, 8}));
  EXPECT_EQ(stored_events(), numbers(0, 200));
}

TEST_F(TimelineWriteQueueTest, ABadRowFailsEveryProducerOfItsBatchAndNoOther) {
  std::optional<TimelineWriteQueue> queue = start_write_queue(runtime_.executor(), *timeline_, kNoDeadline);
  std::vector<TimelineWriteOp> ops;
  for (std::size_t i = 0; i < 128; ++i) ops.push_back(event(i));
  ops[2] = InsertDiarization{.audio_chunk_id = 404};  // no such audio chunk
  Answers answers(128);
  ASSERT_EQ(produce(queue, std::move(ops), answers), 128u);
  auto got = answers.wait_all();
  for (std::size_t i = 0; i < 128; ++i) {
    EXPECT_EQ(got[i], i < 64 ? "write queue apply: apply batch: FOREIGN KEY constraint failed" : "") << i;
  }
  EXPECT_EQ(rolled_back(), 1);
  EXPECT_EQ(committed(), (std::vector<int>{64}));
  EXPECT_EQ(stored_events(), numbers(64, 128));  // the two good rows before the bad one went too
}

TEST_F(TimelineWriteQueueTest, AFullChannelMakesProducersWaitForRoomWithoutLosingAny) {
  std::optional<TimelineWriteQueue> queue = start_write_queue(runtime_.executor(), *timeline_, kNoDeadline);
  constexpr std::size_t kProducers = WRITE_QUEUE_CAPACITY + 100;
  std::vector<TimelineWriteOp> ops;
  for (std::size_t i = 0; i < kProducers; ++i) ops.push_back(event(i));
  Answers answers(kProducers);
  // The writer has taken nothing yet: the channel is full and a hundred producers wait.
  EXPECT_EQ(produce(queue, std::move(ops), answers), WRITE_QUEUE_CAPACITY);
  for (const auto& answer : answers.wait_all()) EXPECT_EQ(answer, "");
  std::vector<int> batches = committed();
  EXPECT_EQ(batches.size(), 18u);  // seventeen full batches, then the rest at the closure
  EXPECT_EQ(std::count(batches.begin(), batches.end(), 64), 17);
  EXPECT_EQ(stored_events(), numbers(0, kProducers));
}

TEST_F(TimelineWriteQueueTest, ClosingAppliesWhatIsQueuedThenRefuses) {
  std::optional<TimelineWriteQueue> queue = start_write_queue(runtime_.executor(), *timeline_, kNoDeadline);
  CancelToken gives_up;
  Answers answers(10);
  auto drive = [&]() -> Task<std::size_t> {
    auto executor = co_await boost::asio::this_coro::executor;
    for (std::size_t i = 0; i < 10; ++i) {
      auto record = [](Task<Status> submission, Answers* answers, std::size_t i) -> Task<void> {
        answers->set(i, co_await std::move(submission));
      };
      Task<Status> submission = submit_write_ops(*queue, event(i));
      if (i == 3) submission = with_cancel(std::move(submission), gives_up);
      spawn(executor, record(std::move(submission), &answers, i));
    }
    co_return queue->queued();
  };
  ASSERT_EQ(run(drive()), 10u);
  gives_up.cancel();
  EXPECT_EQ(answers.wait_for(1)[3], "cancelled");

  run(close_write_queue(*queue));
  auto got = answers.wait_all();
  for (std::size_t i = 0; i < 10; ++i) {
    if (i != 3) {
      EXPECT_EQ(got[i], "") << i;
    }
  }
  // The producer that stopped waiting lost nothing: its row went with its batch.
  EXPECT_EQ(committed(), (std::vector<int>{10}));
  EXPECT_EQ(stored_events(), numbers(0, 10));

  for (const TimelineWriteQueue& closed : {*queue, TimelineWriteQueue()}) {
    Status refused = run(submit_write_ops(closed, event(10)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), "write queue is closed");
  }
  EXPECT_EQ(stored_events(), numbers(0, 10));
}

TEST_F(TimelineWriteQueueTest, ALoneMessageGoesAtItsDeadlineAndALostConnectionFailsOnlyItsBatch) {
  TimelineWriteQueue queue = start_write_queue(runtime_.executor(), *timeline_, {.batch_max_wait = 1ms});
  // Nothing else comes and the queue stays open: only the deadline lets this batch go.
  Status alone = run(submit_write_ops(queue, event(0)));
  EXPECT_TRUE(alone) << alone.error().what();
  EXPECT_EQ(committed(), (std::vector<int>{1}));

  database::DatabaseHandle connection = *timeline_;
  ASSERT_TRUE(connection.close());
  // The writer outlives the failed batch and answers the next one too.
  for (int round = 0; round < 2; ++round) {
    Status lost = run(submit_write_ops(queue, event(1)));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().what(), "write queue apply: apply batch: ConnectionClosed");
  }
  run(close_write_queue(queue));
}

// The writer's wait for the rest of a batch's budget, held until the test lets it go; the queue's clock
// moves by what was asked once it is let go.
struct HeldBatchWait {
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  AsyncEvent waiting;
  AsyncEvent release;
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> asked;  // guarded by mutex

  static Task<void> wait(std::shared_ptr<HeldBatchWait> self, std::chrono::nanoseconds left) {
    self->waiting.set();
    Status released = co_await self->release.wait();
    if (!released) co_return;  // a message came first
    std::lock_guard lock(self->mutex);
    self->asked.push_back(left);
    self->clock->advance(left);
  }
};

TEST_F(TimelineWriteQueueTest, ABatchWaitsOutItsBudgetThroughItsTimingsOnTheQueuesClock) {
  auto held = std::make_shared<HeldBatchWait>();
  WriteQueueTimings timings{.batch_max_wait = 100ms};
  timings.batch_wait = [held](std::chrono::nanoseconds left) { return HeldBatchWait::wait(held, left); };
  std::optional<TimelineWriteQueue> queue = start_write_queue(runtime_.executor(), *timeline_, timings, held->clock);
  Answers answers(1);
  (void)produce(queue, {event(0)}, answers, /*keep_queue=*/true);
  held->waiting.wait_blocking();
  EXPECT_EQ(committed(), (std::vector<int>{})) << "the batch stays open while its budget lasts";
  held->release.set();
  EXPECT_EQ(answers.wait_all()[0], "");
  EXPECT_EQ(committed(), (std::vector<int>{1}));
  {
    std::lock_guard lock(held->mutex);
    EXPECT_EQ(held->asked, (std::vector<std::chrono::nanoseconds>{100ms}));
  }
  run(close_write_queue(*queue));
}

TEST_F(TimelineWriteQueueTest, AWriterEndedWithItsRuntimeTellsEveryProducerWhy) {
  // The writer on a runtime of its own, ended (as at shutdown) while a producer waits for its answer and a
  // handle survives.
  std::optional<Runtime> writer_runtime;
  writer_runtime.emplace();
  writer_runtime->start(1);
  std::optional<TimelineWriteQueue> queue = start_write_queue(writer_runtime->executor(), *timeline_, kNoDeadline);
  Answers answers(1);
  (void)produce(queue, {event(0)}, answers, /*keep_queue=*/true);
  writer_runtime.reset();

  EXPECT_EQ(answers.wait_all()[0], "write queue ack dropped");
  Status refused = run(submit_write_ops(*queue, event(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "write queue is closed");
  EXPECT_EQ(stored_events(), "");
}

}  // namespace write_queue_test
}  // namespace tavrin::memory
