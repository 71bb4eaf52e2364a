#include "database/database_thread.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrin::database {

Error connection_closed_error() { return Error("ConnectionClosed", "connection_closed"); }

Error closure_threw_error(const std::exception_ptr& thrown) {
  std::string what = "an exception that is not a std::exception";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return Error("database closure threw: " + what, "closure_threw");
}

std::string failed_call_text(std::string_view message) {
  // The message as the closure gave it: callers recognise a failure by a fragment of SQLite's own text.
  std::string out = "Error(\"";
  out += message;
  out += "\")";
  return out;
}

Error DatabaseHandle::abandon_closure(Connection& conn, const std::exception_ptr& thrown) {
  if (!conn.autocommit()) ignore_error(conn.exec("ROLLBACK"), "the exception that led here is the one reported");
  return closure_threw_error(thrown);
}

Error DatabaseHandle::abandoned_error() { return Error("the call was given up before it finished", "cancelled"); }

void DatabaseHandle::watch_abandonment(Connection& conn, const std::atomic<bool>* abandoned) {
  // Looked at every thousand virtual-machine steps: a long statement stops within microseconds of the
  // caller giving up, a short one pays next to nothing.
  constexpr int kStepsBetweenLooks = 1000;
  if (abandoned == nullptr) {
    sqlite3_progress_handler(conn.raw(), 0, nullptr, nullptr);
    return;
  }
  sqlite3_progress_handler(
      conn.raw(), kStepsBetweenLooks,
      [](void* flag) -> int { return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0; },
      const_cast<std::atomic<bool>*>(abandoned));
}

Error DatabaseHandle::own_thread_error() {
  return Error("A blocking database call from the connection's own thread would wait for itself");
}

namespace thread_detail {

// What the connection thread shares with the handles. The thread keeps its own reference, and never the
// handle: a job's copy of it travels back to the caller's thread, so the last one is dropped there.
// A caller that goes on at once, as a delivery pump's next step does, sends its next closure a few
// microseconds after it has its answer: sleeping in between costs this thread a wake-up and the sender a
// system call for each closure. So after a closure the thread watches its queue for a moment (a bounded
// number of pauses, some tens of microseconds on current processors) before it sleeps. A watch burns that
// time whether or not a closure comes, so a watch that sees nothing come is skipped for the next closure,
// and each further vain watch doubles the skip (up to kMaxLingerSkip closures): a connection used now and
// then, or by a caller that answers a client between closures, mostly sleeps at once, and one watch that
// catches a closure watches after every closure again.
constexpr int kLingerPauses = 2048;
constexpr int kMaxLingerSkip = 16;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// The thread sleeps on a futex word of its own rather than on a condition variable: a waiter woken from
// pthread_cond_wait takes its mutex back marked as contended, so its next unlock is a wake system call that
// wakes nobody, one per closure on a connection that sleeps between closures.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// A queued closure, and what a timed close names when it gives it up (empty: a plain call, refused at the
// close's first limit).
struct QueuedJob {
  std::move_only_function<void(Connection*)> run;
  std::string kept;
};

struct DatabaseThreadCore {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);

  std::mutex mutex;
  std::condition_variable close_done;  // close_result set
  // State below is protected by mutex.
  std::deque<QueuedJob> queue;
  bool closing = false;              // no new closures are taken
  std::optional<Status> close_result;  // set by the thread once the connection is closed
  bool sleeping = false;  // the thread sleeps on `doorbell` and nobody has rung it yet
  // Raised with every closure queued and with closing, for the thread to watch without the mutex.
  std::atomic<std::uint64_t> posted{0};
  // Rung (raised, then woken) once per sleep, by the first closure or close that finds the thread asleep.
  std::atomic<std::uint32_t> doorbell{0};

  // Under the mutex: whether the caller must wake the thread, after its unlock, with ring().
  bool take_sleeper() {
    if (!sleeping) return false;
    sleeping = false;
    doorbell.fetch_add(1, std::memory_order_release);
    return true;
  }
  void ring() { futex_wake(doorbell); }

  // Under the mutex, held by `lock`: returns once a closure is queued or closing is set, sleeping until then.
  void wait_for_work(std::unique_lock<std::mutex>& lock) {
    while (queue.empty() && !closing) {
      sleeping = true;
      const std::uint32_t seen = doorbell.load(std::memory_order_relaxed);
      lock.unlock();
      while (doorbell.load(std::memory_order_acquire) == seen) futex_wait(doorbell, seen);
      lock.lock();
    }
  }

  void loop(Connection conn) {
    int skip = 1;     // closures left before the next watch; none before the first closure
    int backoff = 0;  // the skip after the next vain watch
    for (;;) {
      std::move_only_function<void(Connection*)> job;
      {
        std::unique_lock lock(mutex);
        if (queue.empty() && !closing) {
          if (skip == 0) {
            const std::uint64_t seen = posted.load(std::memory_order_acquire);
            lock.unlock();
            for (int i = 0; i < kLingerPauses && posted.load(std::memory_order_acquire) == seen; ++i) relax();
            const bool caught = posted.load(std::memory_order_acquire) != seen;
            lock.lock();
            backoff = caught ? 0 : std::min(std::max(1, 2 * backoff), kMaxLingerSkip);
            skip = backoff;
          } else {
            --skip;
          }
          wait_for_work(lock);
        }
        if (queue.empty()) break;
        job = std::move(queue.front().run);
        queue.pop_front();
      }
      job(&conn);
    }
    Status closed = conn.close();
    std::lock_guard lock(mutex);
    close_result = std::move(closed);
    close_done.notify_all();
  }

  // Under the mutex, held by `lock`.
  void stop(std::unique_lock<std::mutex>& lock) {
    closing = true;
    posted.fetch_add(1, std::memory_order_release);
    const bool asleep = take_sleeper();
    lock.unlock();
    if (asleep) ring();  // the owner of `lock` keeps this core alive
  }
};

}  // namespace thread_detail

using thread_detail::DatabaseThreadCore;

struct DatabaseHandle::Owner {
  std::shared_ptr<DatabaseThreadCore> core = std::make_shared<DatabaseThreadCore>();
  std::thread thread;  // joined by the first close() off it, or by this owner's end
  // The thread's id for the checks against waiting for itself: set before the handle is handed out, it
  // stays when a close() joins `thread`, which clears the thread's own.
  std::thread::id thread_id;
  std::mutex join_mutex;  // two copies may close at once
  std::vector<DatabaseHandle> readers;  // guarded by core->mutex

  ~Owner() {
    std::unique_lock lock(core->mutex);
    core->stop(lock);
    if (thread.joinable()) thread.join();
  }
};

Result<DatabaseHandle> DatabaseHandle::open(std::string path, int flags) {
  auto owner = std::make_shared<Owner>();
  std::promise<Status> opened;
  auto opened_future = opened.get_future();
  try {
    owner->thread = std::thread([core = owner->core, path = std::move(path), flags, &opened]() mutable {
      (void)::pthread_setname_np(::pthread_self(), "tavrin-sqlite");
      auto conn = Connection::open(path, flags);
      if (!conn) {
        {
          std::lock_guard lock(core->mutex);
          core->closing = true;
          core->close_result = Status{};
        }
        opened.set_value(fail(std::move(conn).error()));
        return;
      }
      opened.set_value(Status{});
      core->loop(std::move(*conn));
    });
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).add_context("Cannot start database thread"));
  }
  owner->thread_id = owner->thread.get_id();
  Status status = opened_future.get();
  if (!status) return fail(std::move(status).error());
  return DatabaseHandle(std::move(owner));
}

void DatabaseHandle::post_job(Owner& owner, Job job, std::string kept) {
  DatabaseThreadCore& core = *owner.core;
  {
    std::unique_lock lock(core.mutex);
    if (!core.closing) {
      core.queue.push_back(thread_detail::QueuedJob{std::move(job), std::move(kept)});
      core.posted.fetch_add(1, std::memory_order_release);
      // A thread that is awake (at a closure, or watching) takes it without a signal, and so does one that
      // an earlier closure has rung already. A sleeping one is woken after the unlock, so that it does not
      // wake only to wait for this mutex; the job may then complete, and its caller drop the last handle,
      // before the signal: this copy keeps the core.
      if (!core.take_sleeper()) return;
      std::shared_ptr<DatabaseThreadCore> kept = owner.core;
      lock.unlock();
      kept->ring();
      return;
    }
  }
  job(nullptr);
}

bool DatabaseHandle::run_and_wait(std::shared_ptr<Owner> owner, std::function<void(Connection*)> fn) {
  if (std::this_thread::get_id() == owner->thread_id) return false;
  std::promise<void> done;
  auto finished = done.get_future();
  post_job(*owner, [&](Connection* conn) {
    fn(conn);
    done.set_value();
  });
  finished.wait();
  return true;
}

namespace {

long long milliseconds_of(std::chrono::steady_clock::duration limit) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
}

}  // namespace

Error DatabaseHandle::unfinished_error(Owner& owner, std::chrono::steady_clock::duration limit) {
  std::size_t queued = 0;
  {
    std::lock_guard lock(owner.core->mutex);
    queued = owner.core->queue.size();
  }
  return Error("the database did not finish its queued calls within " + std::to_string(milliseconds_of(limit)) +
                   " ms: " + std::to_string(queued) + " calls were not written",
               "timeout");
}

Status DatabaseHandle::close() { return close_until(std::nullopt); }

Status DatabaseHandle::close(std::chrono::steady_clock::duration limit, std::chrono::steady_clock::duration drain,
                             const Clock& clock) {
  Status closed = close_until(clock.monotonic_now() + limit, drain, &clock);
  if (!closed && closed.error().code() == "timeout") {
    return fail(Error("the database did not close within " + std::to_string(milliseconds_of(limit)) + " ms: " +
                          closed.error().what(),
                      "timeout"));
  }
  return closed;
}

Status DatabaseHandle::close_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                                   std::chrono::steady_clock::duration drain, const Clock* clock) {
  auto& core = *owner_->core;
  // The waits are as long as the caller's clock says is left, so a test's clock decides them too.
  const auto left_until = [clock](std::chrono::steady_clock::time_point at) {
    return std::max(at - clock->monotonic_now(), std::chrono::steady_clock::duration::zero());
  };
  if (std::this_thread::get_id() == owner_->thread_id) return fail(own_thread_error());
  // The readers close first: only the file's last connection, which must be able to write, folds the
  // log into the file and removes it.
  std::vector<DatabaseHandle> readers;
  {
    std::lock_guard lock(core.mutex);
    readers = owner_->readers;
  }
  Status readers_closed;
  for (DatabaseHandle& reader : readers) {
    Status reader_closed = reader.close_until(deadline, std::chrono::steady_clock::duration::zero(), clock);
    if (readers_closed && !reader_closed) readers_closed = std::move(reader_closed);
  }
  std::unique_lock lock(core.mutex);
  core.stop(lock);
  lock.lock();
  const auto finished = [&] { return core.close_result.has_value(); };
  std::optional<Error> timed_out;
  if (!deadline) {
    core.close_done.wait(lock, finished);
  } else if (!core.close_done.wait_for(lock, left_until(*deadline), finished)) {
    // A closure still runs: what has not started is refused, so that nothing is written behind the
    // caller's back once it has gone on; its callers hear that the connection closed. A write that lives
    // only here (a user's choice) gets the drain's extra time first, in its turn: lost, nothing brings it back.
    std::size_t refused = 0;
    std::vector<std::string> lost;
    const auto refuse_queued = [&](bool kept_too) {
      std::deque<thread_detail::QueuedJob> unstarted;
      std::deque<thread_detail::QueuedJob> staying;
      for (auto& job : core.queue) (job.kept.empty() || kept_too ? unstarted : staying).push_back(std::move(job));
      const bool kept_left = !staying.empty();
      core.queue = std::move(staying);
      lock.unlock();
      for (auto& job : unstarted) {
        if (!job.kept.empty()) lost.push_back(std::move(job.kept));
        job.run(nullptr);
      }
      refused += unstarted.size();
      lock.lock();
      return kept_left;
    };
    const auto unwritten = [&] {
      std::string text = "a call was still running; " + std::to_string(refused) + " queued calls were not written";
      if (!lost.empty()) {
        text += " (lost: ";
        for (std::size_t i = 0; i < lost.size(); ++i) text += (i ? ", " : "") + lost[i];
        text += ")";
      }
      return Error(std::move(text), "timeout");
    };
    const bool kept_left = refuse_queued(drain <= std::chrono::steady_clock::duration::zero());
    // The thread may have taken the kept writes meanwhile: the wait is for the close, not for the queue.
    const bool drained = finished() || (kept_left && core.close_done.wait_for(lock, left_until(*deadline + drain), finished));
    if (!drained) {
      refuse_queued(true);
      lock.unlock();
      return fail(unwritten());
    }
    // The thread has ended and is joined below; the refused calls are still said, and a kept write refused
    // before the thread ended is named as lost all the same.
    if (refused > 0) timed_out = unwritten();
  }
  Status closed = *core.close_result;
  lock.unlock();
  // The thread ends now: joined here, it is gone once close() returns, even if copies of the handle
  // outlive the process's exit handlers (completions held in a runtime that ended keep theirs).
  {
    std::lock_guard join(owner_->join_mutex);
    if (owner_->thread.joinable()) owner_->thread.join();
  }
  if (timed_out) return fail(std::move(*timed_out));
  if (closed && !readers_closed) closed = std::move(readers_closed);
  return closed;
}

void DatabaseHandle::attach_readers(std::vector<DatabaseHandle> readers) {
  std::lock_guard lock(owner_->core->mutex);
  owner_->readers = std::move(readers);
}

std::vector<DatabaseHandle> DatabaseHandle::readers() const {
  std::lock_guard lock(owner_->core->mutex);
  return owner_->readers;
}

bool DatabaseHandle::closed() const {
  std::lock_guard lock(owner_->core->mutex);
  return owner_->core->closing;
}

}  // namespace tavrin::database
