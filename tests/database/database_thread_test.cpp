#include "database/database_thread.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "core/global_runtime.hpp"
#include "core/runtime.hpp"
#include "db_test_support.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::database {
namespace database_thread_test {

namespace asio = boost::asio;
using testing::TempDir;

Result<std::int64_t> count_rows(Connection& c) {
  return c.query_int64("SELECT count(*) FROM t");
}

TEST(DatabaseHandle, CallsRunInOrderOnTheConnectionThread) {
  TempDir dir;
  auto db = DatabaseHandle::open((dir / "t.sqlite").string()).value();
  ASSERT_TRUE(db.call_blocking(
      [](Connection& c) { return c.exec("PRAGMA synchronous=OFF; CREATE TABLE t (v INTEGER)"); }));

  // Two pool threads each send 50 inserts; each sender's rows land in its own order and all run on
  // one thread that is neither of them.
  asio::thread_pool pool(2);
  std::atomic<int> done = 0;
  std::set<std::thread::id> db_threads;
  std::mutex m;
  for (int sender = 0; sender < 2; ++sender) {
    asio::co_spawn(
        pool,
        [&, sender]() -> asio::awaitable<void> {
          for (int i = 0; i < 50; ++i) {
            auto caller = std::this_thread::get_id();
            auto insert = [&, sender, i, caller](Connection& c) -> Status {
              {
                std::lock_guard lock(m);
                db_threads.insert(std::this_thread::get_id());
              }
              if (std::this_thread::get_id() == caller) return fail("ran on the caller's thread");
              auto st = c.prepare("INSERT INTO t VALUES (?1)");
              if (!st) return fail(st.error());
              TAVRIN_RETURN_IF_ERROR(st->bind(1, sender * 1000 + i));
              return st->run();
            };
            auto r = co_await db.call(std::move(insert));
            EXPECT_TRUE(r) << r.error().what();
          }
          ++done;
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(db_threads.size(), 1u);

  auto ordered = db.call_blocking([](Connection& c) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT v FROM t ORDER BY rowid"));
    std::int64_t last[2] = {-1, -1};
    for (;;) {
      TAVRIN_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      TAVRIN_ASSIGN_OR_RETURN(auto v, st.get_int64(0));
      auto& prev = last[v / 1000];
      if (v <= prev) return false;
      prev = v;
    }
    return last[0] == 49 && last[1] == 1049;
  });
  EXPECT_TRUE(ordered.value());
}

TEST(DatabaseHandle, ClosureErrorsComeBackUnchanged) {
  TempDir dir;
  auto db = DatabaseHandle::open((dir / "t.sqlite").string()).value();
  asio::io_context io;
  Status seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    seen = co_await db.call([](Connection& c) { return c.exec("SELECT * FROM missing"); });
  }, asio::detached);
  io.run();
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().what(), "no such table: missing");
  EXPECT_TRUE(db.call_blocking([](Connection& c) { return c.exec("SELECT 1"); }));
}

// A closure that begins a transaction, writes and throws: its call fails with the exception's text, the
// write is rolled back and the connection is outside any transaction, whichever way the call was sent.
TEST(DatabaseHandle, AThrowingClosureFailsItsCallAndRollsBackWhatItBegan) {
  TempDir dir;
  auto db = DatabaseHandle::open((dir / "t.sqlite").string()).value();
  ASSERT_TRUE(db.call_blocking([](Connection& c) { return c.exec("CREATE TABLE t (v INTEGER)"); }));
  auto throwing = [](Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(c.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
    throw std::out_of_range("no row 3");
  };
  auto left_behind = [&] {
    return db.call_blocking([](Connection& c) -> Result<std::string> {
      TAVRIN_ASSIGN_OR_RETURN(auto rows, c.query_int64("SELECT count(*) FROM t"));
      return std::to_string(rows) + (c.autocommit() ? "" : " in a transaction");
    });
  };

  std::vector<Status> answers;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Status awaited = co_await db.call(throwing);
    answers.push_back(std::move(awaited));
  }, asio::detached);
  io.run();
  answers.push_back(db.call_blocking(throwing));
  answers.push_back(run_current_thread(db.call_within(std::chrono::hours(1), throwing)));
  ASSERT_EQ(answers.size(), 3u);
  for (const Status& answer : answers) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().what(), "database closure threw: no row 3");
    EXPECT_EQ(answer.error().code(), "closure_threw");
  }
  EXPECT_EQ(left_behind().value_or("error"), "0");

  // Whatever it throws: the text says when it is no standard exception.
  auto odd = db.call_blocking([](Connection&) -> Status { throw 7; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().what(), "database closure threw: an exception that is not a std::exception");
  ASSERT_TRUE(db.call_blocking([](Connection& c) { return c.exec("INSERT INTO t VALUES (2)"); }));
  EXPECT_EQ(left_behind().value_or("error"), "1");
}

TEST(DatabaseHandle, CloseFinishesQueuedWorkThenRefusesCalls) {
  TempDir dir;
  auto db = DatabaseHandle::open((dir / "t.sqlite").string()).value();
  ASSERT_TRUE(db.call_blocking([](Connection& c) { return c.exec("CREATE TABLE t (v INTEGER)"); }));

  // Hold the thread so the inserts queue up behind it, then close while they wait.
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::io_context io;
  int finished = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Named first: GCC 12 destroys a temporary closure with by-value captures twice when it
    // appears inside a co_await expression.
    auto hold = [released](Connection&) -> Status {
      released.wait();
      return {};
    };
    (void)co_await db.call(std::move(hold));
  }, asio::detached);
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto insert = [i](Connection& c) -> Status {
        TAVRIN_ASSIGN_OR_RETURN(auto s, c.prepare("INSERT INTO t VALUES (?1)"));
        TAVRIN_RETURN_IF_ERROR(s.bind(1, i));
        return s.run();
      };
      auto r = co_await db.call(std::move(insert));
      if (r) ++finished;
    }, asio::detached);
  }
  io.poll();  // every call is queued now
  std::thread closer([&] { EXPECT_TRUE(db.close()); });
  release.set_value();
  closer.join();
  io.run();
  EXPECT_EQ(finished, 20);
  EXPECT_TRUE(db.closed());

  auto after = db.call_blocking([](Connection& c) { return count_rows(c); });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().what(), "ConnectionClosed");
  EXPECT_TRUE(db.close());  // a second close reports the first one's result

  auto reopened = Connection::open(dir / "t.sqlite").value();
  EXPECT_EQ(count_rows(reopened).value(), 20);
}

// The quit's close of a connection whose thread is stuck in a call: a bounded wait, or a bounded close, ends
// on time; the calls that had not started are refused and said not written, what was committed stays. With
// time enough, a bounded close writes everything queued.
TEST(DatabaseHandle, BoundedWaitsEndBehindAStuckCallAndKeepWhatWasCommitted) {
  TempDir dir;
  auto db = DatabaseHandle::open((dir / "t.sqlite").string()).value();
  ASSERT_TRUE(db.call_blocking([](Connection& c) { return c.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (-1)"); }));

  std::promise<void> release;
  std::promise<void> entered;
  auto released = release.get_future().share();
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto hold = [released, &entered](Connection&) -> Status {
      entered.set_value();
      released.wait();
      return {};
    };
    (void)co_await db.call(std::move(hold));
  }, asio::detached);
  int refused = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto insert = [i](Connection& c) -> Status {
        TAVRIN_ASSIGN_OR_RETURN(auto s, c.prepare("INSERT INTO t VALUES (?1)"));
        TAVRIN_RETURN_IF_ERROR(s.bind(1, i));
        return s.run();
      };
      auto r = co_await db.call(std::move(insert));
      if (!r && r.error().what() == "ConnectionClosed") ++refused;
    }, asio::detached);
  }
  io.poll();
  entered.get_future().wait();
  std::optional<Status> checkpoint;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    checkpoint = co_await db.call_within(std::chrono::milliseconds(0), [](Connection& c) { return c.exec("PRAGMA wal_checkpoint"); });
  }, asio::detached);
  while (!checkpoint) io.run_one();
  ASSERT_FALSE(*checkpoint);
  EXPECT_EQ(checkpoint->error().code(), "timeout");
  EXPECT_EQ(checkpoint->error().what(), "the database did not finish its queued calls within 0 ms: 4 calls were not written");

  Status closed = db.close(std::chrono::milliseconds(0));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), "timeout");
  EXPECT_EQ(closed.error().what(),
            "the database did not close within 0 ms: a call was still running; 4 queued calls were not written");
  release.set_value();
  io.restart();
  io.run();
  EXPECT_EQ(refused, 3);
  EXPECT_TRUE(db.close());  // joins the thread once the stuck call has returned
  auto reopened = Connection::open(dir / "t.sqlite").value();
  EXPECT_EQ(count_rows(reopened).value(), 1);

  // A bounded close with time enough waits for the whole queue.
  auto roomy = DatabaseHandle::open((dir / "t.sqlite").string()).value();
  std::promise<void> go;
  std::promise<void> holding;
  auto going = go.get_future().share();
  std::thread holder([&] {
    (void)roomy.call_blocking([going, &holding](Connection& c) -> Status {
      holding.set_value();
      going.wait();
      return c.exec("INSERT INTO t VALUES (7)");
    });
  });
  holding.get_future().wait();
  std::optional<Status> queued;
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    queued = co_await roomy.call([](Connection& c) { return c.exec("INSERT INTO t VALUES (8)"); });
  }, asio::detached);
  io.poll();  // queued behind the held call
  std::thread closer([&] { EXPECT_TRUE(roomy.close(std::chrono::minutes(10))); });
  go.set_value();
  holder.join();
  closer.join();
  io.run();
  ASSERT_TRUE(queued.has_value());
  EXPECT_TRUE(*queued);
  EXPECT_EQ(count_rows(reopened).value(), 3);
}

// A call that holds the handle's connection from a thread of its own until released; the constructor
// returns once the call has begun.
class HeldCall {
 public:
  explicit HeldCall(DatabaseHandle& db) : released_(release_.get_future().share()) {
    holder_ = std::thread([&db, released = released_, entered = &entered_] {
      (void)db.call_blocking([released, entered](Connection&) -> Status {
        entered->set_value();
        released.wait();
        return {};
      });
    });
    entered_.get_future().wait();
  }
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;
  ~HeldCall() { release(); }
  void release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::thread holder_;
};

// A clock on which an hour has gone by since it was first read.
class HourLaterClock final : public Clock {
 public:
  SystemTime system_now() const override { return SystemTime{} + later(); }
  MonotonicTime monotonic_now() const override { return MonotonicTime{} + later(); }

 private:
  std::chrono::hours later() const { return std::chrono::hours(reads_++ == 0 ? 0 : 1); }
  mutable std::atomic<int> reads_{0};
};

// A timed close measures its limit on the caller's clock: once that clock has passed the limit, a call that
// still runs holds the close no longer, however little real time went by.
TEST(DatabaseHandle, ATimedCloseKeepsToTheCallersClock) {
  TempDir dir;
  auto db = DatabaseHandle::open((dir / "clocked.sqlite").string()).value();
  HeldCall held(db);
  HourLaterClock clock;
  Status closed = db.close(std::chrono::minutes(10), std::chrono::minutes(10), clock);
  held.release();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), "timeout");
  EXPECT_EQ(closed.error().what(),
            "the database did not close within 600000 ms: a call was still running; 0 queued calls were not written");
  EXPECT_TRUE(db.close());
}

// A write that lives only in this database is drained past the close's first limit, within its drain,
// while the plain calls queued beside it are refused at the limit; without a drain it is refused with the
// rest and the close names it.
TEST(DatabaseHandle, ATimedCloseDrainsKeptWritesAndNamesThoseItGivesUp) {
  TempDir dir;
  for (const bool with_drain : {true, false}) {
    SCOPED_TRACE(with_drain ? "with a drain" : "without a drain");
    const auto file = dir / (with_drain ? "drained.sqlite" : "refused.sqlite");
    auto db = DatabaseHandle::open(file.string()).value();
    ASSERT_TRUE(db.call_blocking([](Connection& c) { return c.exec("CREATE TABLE t (v INTEGER)"); }));
    HeldCall held(db);
    asio::io_context io;
    std::optional<Status> plain;
    std::optional<Status> kept;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto insert = [](Connection& c) { return c.exec("INSERT INTO t VALUES (1)"); };
      plain = co_await db.call(std::move(insert));
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto insert = [](Connection& c) { return c.exec("INSERT INTO t VALUES (2)"); };
      std::string what = "mute of news@example.com";
      kept = co_await db.call_kept(std::move(what), std::move(insert));
    }, asio::detached);
    io.poll();  // both queued behind the held call
    std::optional<Status> closed;
    std::thread closer([&] { closed = db.close(std::chrono::milliseconds(0), with_drain ? std::chrono::minutes(10) : std::chrono::milliseconds(0)); });
    while (!plain) io.run_one();  // refused at the first limit, while the held call still runs
    EXPECT_EQ(plain->error().what(), "ConnectionClosed");
    held.release();
    closer.join();
    io.restart();
    io.run();
    ASSERT_TRUE(kept && closed);
    ASSERT_FALSE(*closed);
    EXPECT_EQ(closed->error().code(), "timeout");
    if (with_drain) {
      EXPECT_TRUE(*kept);
      EXPECT_EQ(closed->error().what(), "the database did not close within 0 ms: a call was still running; 1 queued calls were not written");
    } else {
      EXPECT_EQ(kept->error().what(), "ConnectionClosed");
      EXPECT_EQ(closed->error().what(),
                "the database did not close within 0 ms: a call was still running; 2 queued calls were not written "
                "(lost: mute of news@example.com)");
    }
    EXPECT_TRUE(db.close());
    auto reopened = Connection::open(file).value();
    EXPECT_EQ(count_rows(reopened).value(), with_drain ? 1 : 0);
  }
}

// A SQL function that blocks on its first call until the test releases it: a statement that stays running.
struct HeldFunction {
  std::promise<void> entered;
  std::shared_future<void> released;
  std::atomic<int> calls{0};
};

void held_value(sqlite3_context* context, int, sqlite3_value** argv) {
  auto* held = static_cast<HeldFunction*>(sqlite3_user_data(context));
  if (held->calls.fetch_add(1) == 0) {
    held->entered.set_value();
    held->released.wait();
  }
  sqlite3_result_value(context, argv[0]);
}

// A caller that gives up on a call is answered at once; the statement it left running stops at the next
// step instead of holding the queue, a call not yet started never runs, and the calls after them are not
// interrupted on their behalf.
TEST(DatabaseHandle, AnAbandonedCallIsInterruptedAndOnlyItself) {
  TempDir dir;
  auto db = DatabaseHandle::open((dir / "t.sqlite").string()).value();
  HeldFunction held;
  std::promise<void> release;
  held.released = release.get_future().share();
  ASSERT_TRUE(db.call_blocking([&held](Connection& c) -> Status {
    if (sqlite3_create_function(c.raw(), "held", 1, SQLITE_UTF8, &held, held_value, nullptr, nullptr) != SQLITE_OK) {
      return fail("create function");
    }
    return {};
  }));
  std::optional<Error> statement_error;
  auto long_count = [&statement_error](Connection& c) -> Result<std::int64_t> {
    auto counted = c.query_int64(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000000) SELECT sum(held(i)) FROM n");
    if (!counted) statement_error = counted.error();
    return counted;
  };
  bool later_ran = false;
  auto later = [&later_ran](Connection& c) -> Result<std::int64_t> {
    later_ran = true;
    return c.query_int64("SELECT 1");
  };

  asio::io_context io;
  asio::cancellation_signal give_up_running;
  asio::cancellation_signal give_up_queued;
  std::optional<Result<std::int64_t>> running;
  std::optional<Result<std::int64_t>> queued;
  asio::co_spawn(io, db.call_abandonable(long_count),
                 asio::bind_cancellation_slot(give_up_running.slot(),
                                              [&](std::exception_ptr, Result<std::int64_t> r) { running = std::move(r); }));
  asio::co_spawn(io, db.call_abandonable(later),
                 asio::bind_cancellation_slot(give_up_queued.slot(),
                                              [&](std::exception_ptr, Result<std::int64_t> r) { queued = std::move(r); }));
  io.poll();
  held.entered.get_future().wait();
  give_up_running.emit(asio::cancellation_type::all);
  give_up_queued.emit(asio::cancellation_type::all);
  while (!running || !queued) io.run_one();  // answered while the statement is still held
  ASSERT_FALSE(*running);
  EXPECT_EQ(running->error().code(), "cancelled");
  ASSERT_FALSE(*queued);
  EXPECT_EQ(queued->error().code(), "cancelled");

  release.set_value();
  auto next = db.call_blocking([](Connection& c) {
    return c.query_int64("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) SELECT count(*) FROM n");
  });
  ASSERT_TRUE(statement_error.has_value());
  EXPECT_EQ(statement_error->message(), "interrupted");
  EXPECT_EQ(statement_error->code(), "sqlite:9");
  EXPECT_FALSE(later_ran);
  ASSERT_TRUE(next) << next.error().what();
  EXPECT_EQ(*next, 100000);

  // A call that is not given up runs its long statement to its end.
  std::optional<Result<std::int64_t>> kept;
  asio::co_spawn(io, db.call_abandonable([](Connection& c) {
    return c.query_int64("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) SELECT sum(held(i)) FROM n");
  }), [&](std::exception_ptr, Result<std::int64_t> r) { kept = std::move(r); });
  io.restart();
  while (!kept) io.run_one();
  ASSERT_TRUE(*kept) << kept->error().what();
  EXPECT_EQ(**kept, 5000050000);

  // A time-out around the call gives it up the same way, whether its statement had started or not.
  HeldFunction again;
  std::promise<void> release_again;
  again.released = release_again.get_future().share();
  ASSERT_TRUE(db.call_blocking([&again](Connection& c) -> Status {
    if (sqlite3_create_function(c.raw(), "held", 1, SQLITE_UTF8, &again, held_value, nullptr, nullptr) != SQLITE_OK) {
      return fail("create function");
    }
    return {};
  }));
  statement_error.reset();
  std::optional<Result<std::int64_t>> timed;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Task<Result<std::int64_t>> call = db.call_abandonable(long_count);
    timed = co_await with_timeout(std::move(call), std::chrono::milliseconds(0));
  }, asio::detached);
  io.restart();
  while (!timed) io.run_one();
  ASSERT_FALSE(*timed);
  EXPECT_EQ(timed->error().code(), "timeout");
  release_again.set_value();
  ASSERT_TRUE(db.call_blocking([](Connection& c) { return c.query_int64("SELECT 1"); }));
  if (statement_error) {
    EXPECT_EQ(statement_error->message(), "interrupted");
  }
  EXPECT_TRUE(db.close());
}

TEST(DatabaseHandle, OpenFailureIsTheSqliteError) {
  TempDir dir;
  auto db = DatabaseHandle::open((dir / "no/such/folder/t.sqlite").string());
  ASSERT_FALSE(db);
  EXPECT_EQ(sqlite_primary_code(db.error()), SQLITE_CANTOPEN);
}

Task<bool> answer_on_strand(DatabaseHandle& db, asio::strand<Executor> strand) {
  auto answer = co_await db.call([](Connection& c) { return c.query_int64("SELECT 1"); });
  co_return answer && *answer == 1 && strand.running_in_this_thread();
}

// Named locals, no capturing lambda coroutines: GCC 12 destroys such temporaries twice in a co_await.
Task<bool> call_from_a_strand_of_its_own(DatabaseHandle& db) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto on_strand = asio::co_spawn(strand, answer_on_strand(db, strand), asio::use_awaitable);
  co_return co_await std::move(on_strand);
}

// A caller on a strand of a context that ends as soon as the call has answered (a request's own loop, a
// time-out around the call): the completion runs on the strand, and the connection thread keeps no copy of
// the strand that it would drop after the context is gone (ASan reports that as a use after free).
TEST(DatabaseHandle, CallAwaitedOnAStrandOfAContextThatEndsRightAfter) {
  TempDir dir;
  auto db = DatabaseHandle::open((dir / "t.sqlite").string()).value();
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(run_current_thread(call_from_a_strand_of_its_own(db))) << "round " << round;
  }
}

TEST(DatabaseHandle, LastCopyDroppedInsideItsOwnClosure) {
  TempDir dir;
  auto db = std::make_unique<DatabaseHandle>(DatabaseHandle::open((dir / "t.sqlite").string()).value());
  std::promise<void> ran;
  auto copy = *db;
  // The closure owns the last copy of the handle and drops it on the connection thread: the
  // thread must finish on its own instead of waiting for itself.
  auto holder = std::make_shared<std::optional<DatabaseHandle>>(std::move(copy));
  db.reset();
  std::thread([holder, &ran] {
    (void)(*holder)->call_blocking([holder](Connection&) -> Status {
      holder->reset();
      return {};
    });
    ran.set_value();
  }).join();
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

// The same through an awaited call: the caller's thread, where the completion lands, drops the handle's
// last copy and joins the connection thread, which has ended once the call returns.
TEST(DatabaseHandle, LastCopyDroppedInsideAnAwaitedClosureIsJoinedByTheCaller) {
  TempDir dir;
  auto sqlite_threads = [] {
    const std::vector<std::string> names = test::other_thread_names();
    return std::count(names.begin(), names.end(), "tavrin-sqlite");
  };
  const auto before = sqlite_threads();
  auto holder = std::make_shared<std::optional<DatabaseHandle>>(DatabaseHandle::open((dir / "t.sqlite").string()).value());
  EXPECT_EQ(sqlite_threads(), before + 1);
  Result<int> answer = run_current_thread([](std::shared_ptr<std::optional<DatabaseHandle>> holder) -> Task<Result<int>> {
    // Named before the await: GCC 12 destroys a closure made inside the awaited expression twice.
    auto drop_the_last_copy = [holder](Connection&) -> Result<int> {
      holder->reset();
      return 1;
    };
    co_return co_await (*holder)->call(std::move(drop_the_last_copy));
  }(holder));
  EXPECT_EQ(answer, 1);
  EXPECT_FALSE(holder->has_value());
  EXPECT_EQ(sqlite_threads(), before) << "joined by the caller, not left running";
}

// Tells when its context's shutdown has begun.
struct ShutdownSignal final : asio::execution_context::service {
  static inline asio::execution_context::id id;
  ShutdownSignal(asio::execution_context& context, std::shared_ptr<std::promise<void>> begun)
      : service(context), begun(std::move(begun)) {}
  void shutdown() override { begun->set_value(); }
  std::shared_ptr<std::promise<void>> begun;
};

// A task nobody awaits (a background pass) whose runtime is stopped and freed while its call still runs: the
// runtime's end waits for the call to be answered, and the answer goes into the stopped context and is freed
// with it, the task's frame too, instead of being posted into freed memory. The call answers only once the
// context's shutdown is under way.
TEST(DatabaseHandle, ACallOutlivingItsStoppedRuntimeIsFreedWithIt) {
  TempDir dir;
  auto db = DatabaseHandle::open((dir / "t.sqlite").string()).value();
  auto shutting_down = std::make_shared<std::promise<void>>();
  std::shared_future<void> shutdown_begun = shutting_down->get_future().share();
  std::promise<void> started;
  auto frame_gone = std::make_shared<std::atomic<bool>>(false);
  struct Guard {
    std::shared_ptr<std::atomic<bool>> gone;
    ~Guard() { *gone = true; }
  };
  auto runtime = std::make_unique<Runtime>();
  runtime->start(1);
  auto pass = [](DatabaseHandle db, std::shared_ptr<std::atomic<bool>> gone, std::promise<void>* started,
                 std::shared_future<void> release) -> Task<void> {
    Guard guard{std::move(gone)};
    auto waits = [started, release](Connection&) -> Status {
      started->set_value();
      release.wait();
      return {};
    };
    (void)co_await db.call(std::move(waits));
  };
  spawn(runtime->executor(), pass(db, frame_gone, &started, shutdown_begun), "background pass");
  started.get_future().wait();
  runtime->stop();
  // Made after the call began, so the context shuts it down first, before it frees its handlers.
  asio::make_service<ShutdownSignal>(runtime->context(), shutting_down);
  runtime.reset();
  EXPECT_TRUE(*frame_gone);
  EXPECT_TRUE(db.call_blocking([](Connection& c) { return c.exec("SELECT 1"); }));
}

TEST(DatabaseHandle, BlockingCallFromItsOwnThreadIsRefused) {
  TempDir dir;
  auto db = DatabaseHandle::open((dir / "t.sqlite").string()).value();
  auto nested = db.call_blocking([&db](Connection&) -> Status {
    return db.call_blocking([](Connection&) -> Status { return {}; });
  });
  ASSERT_FALSE(nested);
  EXPECT_FALSE(db.closed());
}

// The program's exit: the process-wide runtime is ended for good while a call awaited on it still runs,
// and the connection answers only once the exit handlers are under way (those of what was made before the
// runtime run after its own). The answer finds a stopped runtime, never freed memory. Its completion keeps a
// copy of the handle in that runtime to the end, so only the close joins the thread (ThreadSanitizer reports
// a finished thread left unjoined at the exit).
TEST(DatabaseHandle, ACallAnsweredDuringTheExitHandlersAfterTheRuntimeEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = [] {
    struct AtExit {
      TempDir dir;
      std::promise<void> release;
      std::optional<DatabaseHandle> db;
      ~AtExit() {
        release.set_value();
        (void)db->close();
      }
    };
    // Made before the runtime's first use, so its exit handler runs after the runtime's.
    static AtExit at_exit;
    at_exit.db = DatabaseHandle::open((at_exit.dir / "t.sqlite").string()).value();
    std::shared_future<void> released = at_exit.release.get_future().share();
    std::promise<void> entered;
    auto await_the_call = [](DatabaseHandle db, std::shared_future<void> released,
                             std::promise<void>* entered) -> Task<void> {
      auto held = [released, entered](Connection&) -> Status {
        entered->set_value();
        released.wait();
        return {};
      };
      (void)co_await db.call(std::move(held));
    };
    spawn(Runtime::global().executor(), await_the_call(*at_exit.db, released, &entered), "held call");
    entered.get_future().wait();
    end_global_runtime();
  };
  EXPECT_EXIT((scenario(), std::exit(0)), ::testing::ExitedWithCode(0), "");
}

}  // namespace database_thread_test
}  // namespace tavrin::database
