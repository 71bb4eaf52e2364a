// One agent run per chat thread: its stop flag, its cancellation signal and the runtime turn it is
// bound to, so that the stop button, a runtime that went away or a deadline can stop it and interrupt
// the turn behind it. Whoever runs a turn registers it with begin_thread_run and keeps the guard until
// the turn has ended; dropping the guard ends the run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {

class AppServerClient;

inline constexpr std::string_view kRunBusyText =
    "This conversation is still finishing its previous turn. Try again when it has stopped.";

// The runtime turn a run executes.
struct TurnBinding {
  std::string thread_id;
  std::string turn_id;
  std::shared_ptr<AppServerClient> client;
  // The generation of the runtime child behind `client`.
  std::string generation;
};

struct RunStatus {
  std::mutex mutex;
  std::optional<TurnBinding> binding;  // guarded by mutex
  CancelToken cancellation;            // triggered once, never reset
  bool stop_requested = false;         // guarded by mutex; never cleared
  // Called once the run's guard lets go, with the binding it had then; guarded by mutex.
  std::vector<std::function<void(std::optional<TurnBinding>)>> on_end;
};

// Sends "turn/interrupt" for the binding through its client; an error carries the call's failure text.
using TurnInterruptSender = std::function<Task<Status>(const TurnBinding&)>;

// The process's runs by chat thread id. Copies share one registry; the registry lock comes before a
// run's own lock and neither is held while anything is awaited.
class RunRegistry {
 public:
  RunRegistry();

  // Replaces how interrupts reach the runtime (tests); by default "turn/interrupt" goes through the
  // binding's client.
  void set_interrupt_sender(TurnInterruptSender sender);
  // Stops every run, or with a generation only the runs bound to a client of that generation. Sends
  // nothing: that runtime is gone or being stopped.
  void cancel_runs_for_runtime(const std::optional<std::string>& generation) const;
  bool has_run(const std::string& chat_thread_id) const;

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// A registered run; exactly one per run. Moving keeps the registration; destruction (or release())
// triggers the run's signal and frees the chat thread.
class ThreadRunGuard {
 public:
  ThreadRunGuard(std::string chat_thread_id, std::shared_ptr<RunRegistry::Impl> registry,
                 std::shared_ptr<RunStatus> status);
  ThreadRunGuard(ThreadRunGuard&& other) noexcept = default;
  ThreadRunGuard& operator=(ThreadRunGuard&&) = delete;
  ThreadRunGuard(const ThreadRunGuard&) = delete;
  ~ThreadRunGuard();

  void release();
  const std::string& chat_thread_id() const { return chat_thread_id_; }
  const std::shared_ptr<RunStatus>& status() const { return status_; }
  const std::shared_ptr<RunRegistry::Impl>& registry() const { return registry_; }

 private:
  std::string chat_thread_id_;
  std::shared_ptr<RunRegistry::Impl> registry_;
  std::shared_ptr<RunStatus> status_;
};

// The guard, or kRunBusyText while the chat thread already has a run (even a stopped one).
[[nodiscard]] Result<ThreadRunGuard> begin_thread_run(const RunRegistry& registry, const std::string& chat_thread_id);
CancelToken run_cancel_token(const ThreadRunGuard& guard);
bool run_stop_requested(const ThreadRunGuard& guard);

// Binds the turn without interrupting; answers the stop flag read under the same lock.
bool bind_run_turn_now(const ThreadRunGuard& guard, TurnBinding binding);
// Stops the guard's run and interrupts its bound turn, as interrupt_thread_run does for its chat thread.
[[nodiscard]] Task<Result<bool>> interrupt_guarded_run(const ThreadRunGuard& guard);

// What bind_run_turn found: not stopped (nullopt), or stopped with the outcome of the interrupt it
// then sent at once.
using BindOutcome = std::optional<Result<bool>>;
[[nodiscard]] Task<BindOutcome> bind_run_turn(const ThreadRunGuard& guard, TurnBinding binding);
// The same for a turn of `client`, whose generation the binding keeps.
[[nodiscard]] Task<BindOutcome> bind_run_turn(const ThreadRunGuard& guard, std::string thread_id, std::string turn_id,
                                              std::shared_ptr<AppServerClient> client);

// False: no run for the chat thread. True: stopped, and its turn interrupted when it had one. An error:
// "could not interrupt the turn: <call error>" (the run stays stopped).
[[nodiscard]] Task<Result<bool>> interrupt_thread_run(const RunRegistry& registry, std::string chat_thread_id);
// Has `hook` called once the chat thread's current run has ended, on the thread whose guard lets go, with
// the run's last binding. False, and nothing kept, when the chat thread has no run.
bool when_thread_run_ends(const RunRegistry& registry, const std::string& chat_thread_id,
                          std::function<void(std::optional<TurnBinding>)> hook);
// Stops the first run bound to exactly that runtime thread and turn and answers a copy of its
// binding; sends nothing itself.
std::optional<TurnBinding> interrupt_bound_turn(const RunRegistry& registry, const std::string& thread_id,
                                                const std::string& turn_id);
inline void cancel_runs_for_runtime(const RunRegistry& registry, const std::optional<std::string>& generation) {
  registry.cancel_runs_for_runtime(generation);
}

}  // namespace tavrin::codex
