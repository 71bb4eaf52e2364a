// The two runners of blocking status probes, and the bounded wait of the report.
//
//   ProbeCache<VaultLayoutReport> cache{clock};   // a member of the report's state
//   Task<VaultLayoutReport> probe = cached_probe(cache, prepare, work, busy, fold);
//   std::optional<VaultLayoutReport> got = co_await await_within(std::move(probe), 3s, clock);  // none: timed out
//
// A probe run under await_within goes on after the wait gives up: a cached probe still stores its answer
// for the next report. A probe's answer counts only when it came by the wait's deadline, however long the
// reader took to look at it.
#pragma once

#include <atomic>
#include <chrono>
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace tavrin::status {

inline constexpr std::chrono::seconds kProbeCacheLife{20};

// One cached probe's last answer with the monotonic time it was stored, aged by the cache's clock.
template <class T>
class ProbeCache {
 public:
  explicit ProbeCache(std::shared_ptr<const Clock> clock = shared_real_clock()) : clock_(std::move(clock)) {}

  std::atomic<bool> in_flight{false};

  const Clock& clock() const { return *clock_; }
  std::optional<std::pair<T, MonotonicTime>> entry() {
    std::lock_guard lock(mutex_);
    return entry_;
  }
  void store(T value) {
    const MonotonicTime now = clock_->monotonic_now();
    std::lock_guard lock(mutex_);
    entry_.emplace(std::move(value), now);
  }

 private:
  const std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  std::optional<std::pair<T, MonotonicTime>> entry_;  // guarded by mutex_
};

// Clears an in-flight flag when the holder goes, also when a task is dropped unfinished.
class InFlightGuard {
 public:
  explicit InFlightGuard(std::atomic<bool>& flag) : flag_(&flag) {}
  InFlightGuard(InFlightGuard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  InFlightGuard& operator=(InFlightGuard&&) = delete;
  ~InFlightGuard() {
    if (flag_ != nullptr) flag_->store(false);
  }

 private:
  std::atomic<bool>* flag_;
};

inline bool try_claim(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

// The text of a blocking task that ended abnormally.
std::string blocking_failure_text(std::exception_ptr failure);
// The text of a probe task that threw.
std::string probe_failure_text(std::exception_ptr failure);

struct ProbeBusy {};
struct ProbeFailed {
  std::string text;
};
template <class T>
using GuardedOutcome = std::variant<T, ProbeBusy, ProbeFailed>;
struct ProbeTimedOut {};
// What a wait for a probe brings: its answer, nothing by the deadline, or the failure the probe ended with.
template <class T>
using ProbeOutcome = std::variant<T, ProbeTimedOut, ProbeFailed>;

// Runs `work` on a blocking thread unless another run of the same probe still works.
template <class T, class Work>
Task<GuardedOutcome<T>> guarded_blocking_probe(std::atomic<bool>& flag, Work work) {
  if (!try_claim(flag)) co_return ProbeBusy{};
  // The guard travels with the work: a run the report stopped waiting for clears the flag when it ends.
  auto guard = std::make_shared<InFlightGuard>(flag);
  auto blocking = [guard, work = std::move(work)]() mutable { return work(); };
  try {
    T value = co_await run_blocking(std::move(blocking));
    co_return value;
  } catch (...) {
    co_return ProbeFailed{blocking_failure_text(std::current_exception())};
  }
}

// The cached runner: a fresh answer (at most 20 s old) without work; while another run works, the stale
// answer or `busy`; otherwise a new run whose answer, failures folded in, is stored.
template <class T, class Prepare, class Work, class Fold>
Task<T> cached_probe(ProbeCache<T>& cache, Prepare prepare, Work work, T busy, Fold fold_failure) {
  std::optional<T> stale;
  if (auto entry = cache.entry()) {
    if (cache.clock().monotonic_now() - entry->second <= kProbeCacheLife) co_return std::move(entry->first);
    stale = std::move(entry->first);
  }
  if (!try_claim(cache.in_flight)) co_return stale ? std::move(*stale) : std::move(busy);
  InFlightGuard guard(cache.in_flight);
  auto input = co_await prepare();
  auto blocking = [input = std::move(input), work = std::move(work)]() mutable { return work(std::move(input)); };
  T result;
  try {
    result = co_await run_blocking(std::move(blocking));
  } catch (...) {
    result = fold_failure(blocking_failure_text(std::current_exception()));
  }
  cache.store(result);
  co_return result;
}

namespace runners_detail {

template <class T>
struct Detached {
  std::mutex mutex;
  std::optional<T> value;  // guarded by mutex
  std::optional<std::string> failure;  // guarded by mutex; what the probe threw, instead of a value
  MonotonicTime arrived{};  // guarded by mutex; when `value` or `failure` came
  AsyncEvent done;
};

// The answer when it came by `deadline`; `state`'s mutex held.
template <class T>
bool arrived_by(const Detached<T>& state, MonotonicTime deadline) {
  return state.value && state.arrived <= deadline;
}

// The failure when the probe threw by `deadline`; `state`'s mutex held.
template <class T>
bool failed_by(const Detached<T>& state, MonotonicTime deadline) {
  return state.failure && state.arrived <= deadline;
}

// A probe that throws ends its wait too, with its failure in place of an answer, so that a report waiting
// without a limit of its own goes on; the failure is then also reported as any task's is.
template <class T>
Task<void> run_into(Task<T> task, std::shared_ptr<Detached<T>> state, std::shared_ptr<const Clock> clock) {
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(task));
  } catch (...) {
    {
      std::lock_guard lock(state->mutex);
      state->failure = probe_failure_text(std::current_exception());
      state->arrived = clock->monotonic_now();
    }
    state->done.set();
    throw;
  }
  {
    std::lock_guard lock(state->mutex);
    state->value.emplace(std::move(*value));
    state->arrived = clock->monotonic_now();
  }
  state->done.set();
}

Task<bool> wait_done(AsyncEvent done, std::chrono::steady_clock::duration limit);

}  // namespace runners_detail

// A probe started on `executor`, to be waited for later: starting every probe of a report first lets them
// run side by side. The probe may outlive its reader, so `executor` must too. Its answer is stamped on
// `clock` when it comes.
template <class T>
struct PendingProbe {
  std::shared_ptr<runners_detail::Detached<T>> state;
};

template <class T>
PendingProbe<T> start_probe(const Executor& executor, Task<T> task, std::shared_ptr<const Clock> clock) {
  auto state = std::make_shared<runners_detail::Detached<T>>();
  spawn(executor, runners_detail::run_into(std::move(task), state, std::move(clock)), "status probe");
  return PendingProbe<T>{std::move(state)};
}

// The probe's answer if it came by `deadline` (on `clock`'s monotonic clock, the one that stamped it), else
// none: an answer that came later is late even when the reader looks only after it came, having waited
// for other probes. The probe is not cancelled: it finishes on its own (and a cached one stores its answer
// for the next report).
template <class T>
Task<std::optional<T>> finish_probe(PendingProbe<T> pending, MonotonicTime deadline, const Clock& clock) {
  const auto left = std::max(deadline - clock.monotonic_now(), MonotonicTime::duration::zero());
  {
    std::lock_guard lock(pending.state->mutex);
    if (pending.state->value) {
      if (!runners_detail::arrived_by(*pending.state, deadline)) co_return std::nullopt;
      co_return std::move(pending.state->value);
    }
  }
  (void)co_await runners_detail::wait_done(pending.state->done, left);
  std::lock_guard lock(pending.state->mutex);
  if (!runners_detail::arrived_by(*pending.state, deadline)) co_return std::nullopt;
  co_return std::move(pending.state->value);
}

// The same, telling a probe that failed by the deadline from one that had not answered by then.
template <class T>
Task<ProbeOutcome<T>> finish_probe_outcome(PendingProbe<T> pending, MonotonicTime deadline, const Clock& clock) {
  const auto left = std::max(deadline - clock.monotonic_now(), MonotonicTime::duration::zero());
  bool ended = false;
  {
    std::lock_guard lock(pending.state->mutex);
    ended = pending.state->value || pending.state->failure;
  }
  if (!ended) (void)co_await runners_detail::wait_done(pending.state->done, left);
  std::lock_guard lock(pending.state->mutex);
  if (runners_detail::arrived_by(*pending.state, deadline)) co_return std::move(*pending.state->value);
  if (runners_detail::failed_by(*pending.state, deadline)) co_return ProbeFailed{*pending.state->failure};
  co_return ProbeTimedOut{};
}

// The same, with a failure turned into the value `failed` makes of its text: none then stands only for a
// probe that had not answered by the deadline, so a probe that threw is not reported as timed out.
template <class T, class Failed>
Task<std::optional<T>> finish_probe_or(PendingProbe<T> pending, MonotonicTime deadline, const Clock& clock,
                                       Failed failed) {
  ProbeOutcome<T> outcome = co_await finish_probe_outcome(std::move(pending), deadline, clock);
  if (auto* value = std::get_if<T>(&outcome)) co_return std::move(*value);
  if (auto* failure = std::get_if<ProbeFailed>(&outcome)) co_return failed(std::move(failure->text));
  co_return std::nullopt;
}

// The same for a probe that several readers wait for: each gets a copy of the answer.
template <class T>
Task<std::optional<T>> shared_probe_answer(PendingProbe<T> pending, MonotonicTime deadline, const Clock& clock) {
  const auto left = std::max(deadline - clock.monotonic_now(), MonotonicTime::duration::zero());
  {
    std::lock_guard lock(pending.state->mutex);
    if (pending.state->value) {
      if (!runners_detail::arrived_by(*pending.state, deadline)) co_return std::nullopt;
      co_return pending.state->value;
    }
  }
  (void)co_await runners_detail::wait_done(pending.state->done, left);
  std::lock_guard lock(pending.state->mutex);
  if (!runners_detail::arrived_by(*pending.state, deadline)) co_return std::nullopt;
  co_return pending.state->value;
}

// The task's answer, or none once `limit` has passed on `clock`; a late task finishes on its own on the
// caller's pool.
template <class T>
Task<std::optional<T>> await_within(Task<T> task, std::chrono::steady_clock::duration limit,
                                    std::shared_ptr<const Clock> clock) {
  const auto deadline = clock->monotonic_now() + limit;
  const Executor executor = pool_executor(co_await boost::asio::this_coro::executor);
  const Clock& reading = *clock;
  co_return co_await finish_probe(start_probe(executor, std::move(task), clock), deadline, reading);
}

}  // namespace tavrin::status
