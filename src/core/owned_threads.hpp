// Threads outside the runtime, kept by an owner that joins them: a finished one at the next start, every
// one when the owner stops them or is destroyed. Each thread gets a stop token, which stop_all() requests
// before it joins, so a body that waits must wait on it too (stop_wait below, a condition_variable_any,
// a stop_callback that wakes a poll) and one that blocks in a call that cannot be interrupted must be
// woken another way by its stop callback (a pipe written, a child ended).
//
// An owner that may end on one of its own threads (its record's last holder let go there) is made with
// an heir: the application's owner, which takes that thread and joins it at its own next start or stop.
//
//   auto app_threads = std::make_shared<OwnedThreads>();  // the application's, stopped at the quit
//   OwnedThreads threads{app_threads};                     // a member of the owning record
//   threads.start("audio-capture", [](std::stop_token stop) { while (stop_wait(stop, 1s)) poll(); });
//   threads.stop_all();                                    // at shutdown; the destructor does it too
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace tavrin {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  explicit OwnedThreads(std::shared_ptr<OwnedThreads> heir) : heir_(std::move(heir)) {}
  // Stops and joins every thread; one that runs this destructor goes to the heir. Without an heir it must
  // not run on one of the owner's own threads.
  ~OwnedThreads();
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Runs `body` on a new thread named `name` (the kernel keeps 15 bytes); fails when no thread starts.
  [[nodiscard]] Status start(std::string name, std::function<void(std::stop_token)> body);
  // Asks every thread to stop, then joins each, those started meanwhile too; later starts run again.
  // Called from one of its threads, it joins the others and leaves that one listed for the next start or
  // stop from another thread, or the end.
  void stop_all();
  // The threads started and not yet joined.
  std::size_t size() const;

 private:
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Joins those that have ended; with mutex_ held.
  void join_finished();

  const std::shared_ptr<OwnedThreads> heir_;
  mutable std::mutex mutex_;
  std::vector<Running> threads_;  // guarded by mutex_
};

// Waits `duration`, or less once `stop` is requested; false when it was.
bool stop_wait(std::stop_token stop, std::chrono::milliseconds duration);

}  // namespace tavrin
