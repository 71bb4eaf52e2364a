// The channel adapter supervisor and what every adapter shares: the table of running adapters (one task
// per platform, started from the stored settings in the order Discord, Slack, WhatsApp, Telegram, stopped
// and restarted under the table's lock), the stop signal and its waits, and the identity step's back-off.
//
//   auto supervisor = std::make_shared<ChannelSupervisor>(executor, options);
//   co_await supervisor->supervise(app);              // at start-up
//   co_await supervisor->restart(app, "telegram");    // after the settings changed
//   co_await supervisor->stop_all();            // at exit
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channels/settings.hpp"
#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::channels::status {
class AdapterHeartbeats;
}

namespace tavrin::channels {

inline constexpr std::string_view kPlatformDiscord = "discord";
inline constexpr std::string_view kPlatformSlack = "slack";
inline constexpr std::string_view kPlatformWhatsApp = "whatsapp";
inline constexpr std::string_view kPlatformTelegram = "telegram";

// Fired only by the supervisor; every wait of an adapter is raced against it.
using StopSignal = CancelToken;

// Waits `delay` unless `stop` fires first; true when the stop ended the wait.
using PauseUnlessStopped = std::function<Task<bool>(std::chrono::steady_clock::duration delay, StopSignal stop)>;
// The real timer raced against the stop signal.
Task<bool> pause_unless_stopped(std::chrono::steady_clock::duration delay, StopSignal stop);

// Completes once `stop` has fired.
Task<void> wait_for_adapter_stop(StopSignal stop);

// The operation's result, or none when the stop signal fired first (the stop wins a tie; the operation
// is then dropped unfinished).
template <class T>
Task<std::optional<T>> run_unless_stopped(StopSignal stop, Task<T> operation) {
  if (stop.cancelled()) co_return std::nullopt;
  auto result = co_await with_cancel(std::move(operation), stop);
  if (stop.cancelled()) co_return std::nullopt;
  if constexpr (detail::is_result<T>::value) {
    co_return std::optional<T>(std::move(result));
  } else {
    co_return std::optional<T>(std::move(*result));
  }
}

struct BackoffTimings {
  std::chrono::seconds first{5};
  std::chrono::seconds longest{300};
  PauseUnlessStopped pause = pause_unless_stopped;
};

// Repeats `attempt` until it succeeds or the stop signal fires (none). Each failure logs "channels::" +
// platform + ": " + error + "; retrying in " + seconds + "s", waits the delay, then doubles it up to the
// longest: 5, 10, 20, 40, 80, 160, 300, 300, ... seconds.
template <class T>
Task<std::optional<T>> connect_with_backoff(std::string platform, StopSignal stop, std::chrono::seconds& delay,
                                            std::function<Task<Result<T>>()> attempt, BackoffTimings timings,
                                            std::function<void(std::string)> log_line);

// The condition a line tells without its retry count: "channels::slack: X; retrying in 20s" tells
// "channels::slack: X", so that each retry of one failure is the same condition.
inline std::string repeating_condition_of(std::string_view line) {
  const std::size_t retry = line.rfind("; retrying in ");
  return std::string(retry == std::string_view::npos ? line : line.substr(0, retry));
}

// Each adapter's task: the application handle, its credentials and its stop signal.
struct AdapterStarters {
  std::function<Task<void>(platform::framework::AppHandle app, std::string bot_token, StopSignal stop)> discord;
  std::function<Task<void>(platform::framework::AppHandle app, std::string bot_token, std::string app_token,
                           StopSignal stop)>
      slack;
  std::function<Task<void>(platform::framework::AppHandle app, StopSignal stop)> whatsapp;
  std::function<Task<void>(platform::framework::AppHandle app, std::string bot_token, StopSignal stop)> telegram;
};

struct SupervisorOptions {
  std::shared_ptr<ChannelSettings> settings;
  AdapterStarters starters;
  // How long stop_all waits for each adapter's end before it reports it and goes on.
  std::chrono::milliseconds cleanup_limit{std::chrono::seconds(10)};
  // One line on the standard error stream.
  std::function<void(std::string)> log_line;
  // The adapters' heartbeat table, emptied by stop_all; none: nothing to empty.
  std::shared_ptr<status::AdapterHeartbeats> heartbeats{};
};

// What the exit says of an adapter that outlasted its wait and was ended: which one, and what becomes of a
// message it was still sending (it stays unconfirmed, and after the next start the platform is asked
// whether it arrived; only one that did not is sent again).
std::string adapter_stop_timed_out_text(std::string_view platform, std::chrono::milliseconds waited);

class ChannelSupervisor {
 public:
  ChannelSupervisor(Executor executor, SupervisorOptions options);
  ChannelSupervisor(const ChannelSupervisor&) = delete;
  ChannelSupervisor& operator=(const ChannelSupervisor&) = delete;

  // Starts every configured platform that has no table entry; the settings are read under the table's
  // lock, and an unreadable setting starts nothing for its platforms. A platform whose adapter is not part
  // of this build logs "[channels] <platform>: not built yet; its adapter does not start".
  // The adapters get `app` (the supervisor keeps none: it lives in the application's own state).
  Task<void> supervise(platform::framework::AppHandle app);
  // Removes the platform's entry, fires its stop signal and waits for its task, all under the lock.
  Task<void> stop(std::string platform);
  // The same stop, then `body` with the lock still held, so that no pass (another channel's settings save,
  // say) starts the platform again before `body` has done what needs it gone; `body` must not call the
  // supervisor. Answers `body`'s result.
  Task<Status> stop_while(std::string platform, std::function<Task<Status>()> body);
  Task<void> restart(platform::framework::AppHandle app, std::string platform);
  // After a save of the settings: the platform's adapter is restarted unless a pass (start-up's, say) has
  // started it since from settings read after that save, so that a save and a pass in either order start
  // it once.
  Task<void> restart_after_save(platform::framework::AppHandle app, std::string platform);
  // Takes every entry out, fires the stops, then waits for each task (at most cleanup_limit each, then
  // "[channels] adapter cleanup failed: " with adapter_stop_timed_out_text, and the task is aborted and
  // given cleanup_limit more to unwind); the heartbeat table is emptied.
  Task<void> stop_all();
  // The platforms with a table entry, in key order.
  Task<std::vector<std::string>> entries();

 private:
  struct Entry {
    StopSignal stop;
    TaskHandle task;
    std::shared_ptr<std::string> failure;  // set when the task ended by an exception
    std::uint64_t saves_read = 0;          // the settings' save count taken before its pass read them
  };
  void start(std::string platform, Task<void> task, StopSignal stop, std::uint64_t saves_read);
  // Under the table's lock: takes the entry out, fires its stop and waits for its task.
  Task<void> end_entry(std::map<std::string, Entry>::iterator entry);

  // Constant after construction.
  const Executor executor_;
  const SupervisorOptions options_;

  AsyncMutex table_mutex_;
  std::map<std::string, Entry> table_;  // guarded by table_mutex_
};

// ---- implementation of the template above ----

template <class T>
Task<std::optional<T>> connect_with_backoff(std::string platform, StopSignal stop, std::chrono::seconds& delay,
                                            std::function<Task<Result<T>>()> attempt, BackoffTimings timings,
                                            std::function<void(std::string)> log_line) {
  for (;;) {
    std::optional<Result<T>> outcome = co_await run_unless_stopped(stop, attempt());
    if (!outcome) co_return std::nullopt;
    if (*outcome) co_return std::move(**outcome);
    log_line("channels::" + platform + ": " + outcome->error().what() + "; retrying in " +
             std::to_string(delay.count()) + "s");
    if (co_await timings.pause(delay, stop)) co_return std::nullopt;
    delay = std::min(delay * 2, timings.longest);
  }
}

}  // namespace tavrin::channels
