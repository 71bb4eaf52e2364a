// In-memory stand-ins for what the presentation drives: the broker's wanted presentation, the overlay
// windows, the Escape shortcut and the framework's main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "cua/presentation/presentation.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::cua::presentation::testing {

inline OverlayPresentation wanting(OverlayPhase phase, bool stop_shortcut = true, bool owned = true) {
  OverlayPresentation p;
  p.phase = phase;
  p.stop_shortcut_wanted = stop_shortcut;
  p.desktop_owned = owned;
  return p;
}

struct FakeBroker : PresentationBroker {
  std::mutex mutex;
  OverlayPresentation wanted;
  std::vector<std::optional<std::string>> stops;
  // A stop ends the sessions, so the broker wants nothing shown afterwards.
  bool hide_on_stop = true;

  OverlayPresentation overlay_snapshot() override {
    std::lock_guard lock(mutex);
    return wanted;
  }
  void stop_all_sessions(std::chrono::steady_clock::time_point, std::optional<std::string> text) override {
    std::lock_guard lock(mutex);
    stops.push_back(std::move(text));
    if (hide_on_stop) wanted = {};
  }
  void want(OverlayPresentation p) {
    std::lock_guard lock(mutex);
    wanted = p;
  }
  std::vector<std::optional<std::string>> stopped() {
    std::lock_guard lock(mutex);
    return stops;
  }
};

struct FakeWindows : OverlayWindows {
  std::mutex mutex;
  std::vector<std::string> calls;  // "show <phase>", "hide"
  std::optional<std::string> show_error;
  std::optional<std::string> pending;
  std::optional<OverlayPresentation> shown;
  std::thread::id main_thread;

  Status show_computer_use_overlay(const OverlayPresentation& p) override {
    std::lock_guard lock(mutex);
    if (std::this_thread::get_id() != main_thread) calls.push_back("off the main thread");
    calls.push_back("show " + std::to_string(static_cast<int>(p.phase)));
    if (show_error) return fail(*show_error);
    shown = p;
    return {};
  }
  void hide_computer_use_overlay() override {
    std::lock_guard lock(mutex);
    calls.push_back("hide");
    shown.reset();
  }
  std::optional<std::string> take_pending_overlay_error() override {
    std::lock_guard lock(mutex);
    return std::exchange(pending, std::nullopt);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  bool visible() {
    std::lock_guard lock(mutex);
    return shown.has_value();
  }
};

struct FakeShortcut : StopShortcutFacility {
  std::mutex mutex;
  bool registered = false;
  int registrations = 0;
  int unregistrations = 0;
  std::optional<std::string> register_error;
  std::optional<std::string> unregister_error;
  // Run once inside register_escape or unregister_escape, without the fake's lock: what happens while the
  // facility works.
  std::function<void()> during_register;
  std::function<void()> during_unregister;

  Status register_escape() override {
    std::function<void()> during;
    {
      std::lock_guard lock(mutex);
      during = std::exchange(during_register, nullptr);
    }
    if (during) during();
    std::lock_guard lock(mutex);
    ++registrations;
    if (register_error) return fail(*register_error);
    registered = true;
    return {};
  }
  Status unregister_escape() override {
    std::function<void()> during;
    {
      std::lock_guard lock(mutex);
      during = std::exchange(during_unregister, nullptr);
    }
    if (during) during();
    std::lock_guard lock(mutex);
    ++unregistrations;
    if (unregister_error) return fail(*unregister_error);
    registered = false;
    return {};
  }
  bool is_registered() {
    std::lock_guard lock(mutex);
    return registered;
  }
};

// The framework's main thread: runs what it is given in order, or holds, drops or refuses it.
class FakeMainThread {
 public:
  enum class Mode { Run, Hold, Drop, Refuse };

  FakeMainThread() {
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeMainThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      held_.clear();
    }
    cv_.notify_all();
    thread_.join();
  }

  std::thread::id id() const { return thread_.get_id(); }
  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }

  // Called as each piece of work is held, on the thread that posted it.
  void set_on_hold(std::function<void()> on_hold) {
    std::lock_guard lock(mutex_);
    on_hold_ = std::move(on_hold);
  }

  Status post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    switch (mode_) {
      case Mode::Refuse:
        return fail("the event loop has ended");
      case Mode::Drop:
        return {};  // `work` goes away unrun
      case Mode::Hold:
        held_.push_back(std::move(work));
        if (on_hold_) on_hold_();
        return {};
      case Mode::Run:
        queue_.push_back(std::move(work));
        cv_.notify_all();
        return {};
    }
    return {};
  }
  // Runs the held work now (on the main thread) and waits until it has run.
  void release_held() {
    std::atomic<bool> done{false};
    {
      std::lock_guard lock(mutex_);
      for (auto& w : held_) queue_.push_back(std::move(w));
      held_.clear();
      queue_.push_back([&done] { done = true; });
      cv_.notify_all();
    }
    while (!done) std::this_thread::yield();
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_ && queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::function<void()>> held_;
  std::function<void()> on_hold_;
  Mode mode_ = Mode::Run;
  bool stopping_ = false;
  std::thread thread_;
};

// A presentation step's limit in the test's hand: every wait for it ends once the test lets it run out,
// and one begun after that ends at once, until the test holds the limit again.
class StepDeadline {
 public:
  void run_out() {
    std::vector<AsyncEvent> waiting;
    {
      std::lock_guard lock(mutex_);
      out_ = true;
      waiting.swap(waiting_);
    }
    for (const AsyncEvent& event : waiting) event.set();
  }
  void hold_again() {
    std::lock_guard lock(mutex_);
    out_ = false;
  }
  Task<void> wait() {
    AsyncEvent event;
    {
      std::lock_guard lock(mutex_);
      if (out_) co_return;
      waiting_.push_back(event);
    }
    (void)co_await event.wait();  // a cancelled wait ends too: the step ended first
  }

 private:
  std::mutex mutex_;
  bool out_ = false;
  std::vector<AsyncEvent> waiting_;
};

// Timings whose step limit ends only through `deadline`.
inline PresentationTimings timings_with_deadline(const std::shared_ptr<StepDeadline>& deadline) {
  PresentationTimings timings;
  timings.step_wait = [deadline](std::chrono::milliseconds) { return deadline->wait(); };
  return timings;
}

// Closes the overlays and waits until their presenter has ended, which it does at its next turn.
inline void close_overlays(const OverlayStateRef& overlays) {
  {
    std::lock_guard lock(overlays->mutex);
    overlays->record.closed = true;
  }
  overlays->wake.set();
  while (true) {
    {
      std::lock_guard lock(overlays->mutex);
      if (!overlays->record.presenter_running) break;
    }
    std::this_thread::yield();
  }
}

// One state with every fake behind it, and a runtime for the presenter.
struct PresentationRig {
  Runtime runtime;
  std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  std::shared_ptr<FakeShortcut> shortcut = std::make_shared<FakeShortcut>();
  FakeMainThread main;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::mutex log_mutex;
  std::vector<std::string> log;
  std::vector<std::pair<std::string, std::string>> notices;
  OverlayStateRef state;

  explicit PresentationRig(PresentationTimings timings = {}) {
    runtime.start(2);
    windows->main_thread = main.id();
    PresentationHost host;
    host.broker = broker;
    host.windows = windows;
    host.shortcut = shortcut;
    host.run_on_main_thread = [this](std::function<void()> work) { return main.post(std::move(work)); };
    host.notify = [this](const std::string& title, const std::string& text) {
      std::lock_guard lock(log_mutex);
      notices.emplace_back(title, text);
    };
    host.executor = runtime.executor();
    host.timings = timings;
    host.clock = clock;
    host.log_line = [this](const std::string& line) {
      std::lock_guard lock(log_mutex);
      log.push_back(line);
    };
    state = std::make_shared<ComputerUseOverlayState>(std::move(host));
  }
  ~PresentationRig() {
    close_overlays(state);
    runtime.stop();
  }

  FeedbackOutcome step(bool require_active) { return run_current_thread(present_overlay_feedback(state, require_active)); }
  PresentationRecord record() {
    std::lock_guard lock(state->mutex);
    return state->record;
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(log_mutex);
    return log;
  }
  std::size_t notified() {
    std::lock_guard lock(log_mutex);
    return notices.size();
  }
};

}  // namespace tavrin::cua::presentation::testing
