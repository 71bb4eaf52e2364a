#include "core/owned_threads.hpp"

#include <pthread.h>

#include <condition_variable>
#include <optional>
#include <system_error>

namespace tavrin {

OwnedThreads::~OwnedThreads() {
  stop_all();
  // Left only when this runs on that thread, which cannot join itself: it ends as soon as what it runs
  // returns, and the heir, which outlives this owner, joins it.
  std::vector<Running> own;
  {
    std::lock_guard lock(mutex_);
    own.swap(threads_);
  }
  if (own.empty() || !heir_) return;
  std::lock_guard lock(heir_->mutex_);
  heir_->join_finished();
  for (Running& running : own) heir_->threads_.push_back(std::move(running));
}

void OwnedThreads::join_finished() {
  // Each of these has only its return left.
  std::erase_if(threads_, [](Running& running) {
    if (!running.finished->load()) return false;
    running.thread.join();
    return true;
  });
}

Status OwnedThreads::start(std::string name, std::function<void(std::stop_token)> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  join_finished();
  try {
    std::jthread thread([body = std::move(body), finished, name = std::move(name)](std::stop_token stop) mutable {
      (void)::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      body(std::move(stop));
      body = nullptr;  // what it holds goes before the thread counts as finished
      finished->store(true);
    });
    threads_.push_back(Running{std::move(thread), std::move(finished)});
  } catch (const std::system_error& e) {
    return fail(std::string("start thread: ") + e.what());
  }
  return {};
}

void OwnedThreads::stop_all() {
  std::optional<Running> own;
  // Again until none is left: a thread being joined may start another (an accept loop its worker).
  for (;;) {
    std::vector<Running> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(threads_);
    }
    if (taken.empty()) break;
    for (Running& running : taken) running.thread.request_stop();
    for (Running& running : taken) {
      // A body that stops its own owner cannot join itself: it stays listed, and the owner's next start,
      // stop or end joins it from another thread.
      if (running.thread.get_id() == std::this_thread::get_id()) {
        own = std::move(running);
      } else {
        running.thread.join();
      }
    }
  }
  if (own) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(*own));
  }
}

std::size_t OwnedThreads::size() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

bool stop_wait(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  (void)woken.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace tavrin
