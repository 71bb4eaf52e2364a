// What the scheduler and the runs it starts take from the rest of the program: the app database, the
// clocks, the timings, the registry of running runs, the start-up repair latch, the desktop, the
// interface's events and notifications, the unattended agent turn and the workflow replay. The desktop
// start-up builds the program's own (scheduler_services); tests give fakes and a manual clock.
//
//   SchedulerServices services = scheduler_services(app, program_timings(app).overrides);
//   auto run_id = co_await execute_run(services, task, /*manual=*/true);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"
#include "database/app/analytics_outbox.hpp"
#include "database/app/db.hpp"
#include "scheduler/desktop_gate.hpp"
#include "scheduler/run_cancellation.hpp"

namespace tavrin::platform::framework {
class AppHandle;
}

namespace tavrin::scheduler {

struct SchedulerTimings {
  std::chrono::milliseconds pass_interval{30'000};  // between the end of a pass and the next
  std::chrono::milliseconds first_pass{30'000};     // from start-up to the first pass
  std::int64_t defer_ms = 300'000;                  // a waiting run's next check
  std::int64_t approval_ms = 900'000;               // an approval's window
  std::chrono::milliseconds stop_wait{10'000};      // how long a chat deletion waits for its run to stop
};

// Opened once, when the start-up repair of unfinished runs committed or failed; a run start waits for
// it, so that the repair never finds a run of this process and marks it interrupted.
class StartupLatch {
 public:
  void open();
  bool is_open() const;
  [[nodiscard]] Task<void> wait();

 private:
  mutable std::mutex mutex_;
  bool open_ = false;                              // guarded by mutex_
  std::vector<std::shared_ptr<AsyncEvent>> waiters_;  // guarded by mutex_
};

// The replay of a saved workflow for a run: a refusal or failure message, or the completed replay's run
// status ("ok", "partial", "cancelled", "unknown") and summary.
struct WorkflowRunResult {
  std::optional<std::string> message = std::nullopt;
  std::string status = {};
  std::string summary = {};
};
inline constexpr std::string_view kScreenUnavailable = "Screen unavailable";
inline constexpr std::string_view kDesktopBusyRefusal = "Desktop busy: another automation is using the screen";
inline constexpr std::string_view kNotAwayRefusal = "Waiting until you are away from the computer";

// What the unattended agent turn of a prompt run gave: the chat the answer went to, the failure, and
// whether the task was deleted meanwhile.
struct PromptRunResult {
  std::optional<std::string> thread_id = std::nullopt;
  std::optional<std::string> failure = std::nullopt;
  bool task_gone = false;
};
using PromptRunner = std::function<Task<PromptRunResult>(database::app::ScheduledTask task, std::string title,
                                                         CancelToken cancel, bool away,
                                                         std::optional<std::string> thread_id)>;

// A text sent to the Telegram home chat: not configured, or the send's outcome.
struct TelegramSend {
  bool configured = false;
  Status sent = {};
};
using TelegramSender = std::function<Task<TelegramSend>(std::string text)>;

using WorkflowRunner = std::function<Task<WorkflowRunResult>(std::string workflow_name, std::string prompt,
                                                             CancelToken cancel, std::int64_t run_id, bool away)>;

struct SchedulerServices {
  // The account's app database; every operation answers its error when there is none.
  Result<database::app::AppDatabase> database = database::app::app_database_not_open();
  // Where each scheduler pass obtains the app database afresh (a failed open at start-up may succeed
  // later); none: every pass keeps `database`.
  database::app::AppDatabaseSource database_source;
  // Wall time for every stored time, monotonic time for waits.
  std::shared_ptr<const Clock> clock = shared_real_clock();
  SchedulerTimings timings = {};
  // The running runs; the process-wide registry when empty.
  std::shared_ptr<RunCancellationRegistry> registry;
  // Run starts wait until it is open; none: they never wait.
  std::shared_ptr<StartupLatch> repair_latch;
  // The interactive desktop now; an available, idle desktop when empty.
  std::function<DesktopState()> desktop_state;
  // Sends an interface event; a failure to send is dropped.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  // Shows an operating-system notification (title, body); failures are the notifier's own.
  std::function<void(std::string title, std::string body)> notify;
  // Whether the main window has the input focus; none without a window or when the query fails.
  std::function<std::optional<bool>()> main_window_focused;
  // The interface language's text of an English catalogue key; the key itself when empty.
  std::function<std::string(std::string_view english)> translate;
  // The analytics client's capture context for a new run; none: runs carry no analytics.
  std::function<std::optional<database::app::CaptureContext>()> capture_context;
  // The interface language a new run's analytics events are stamped with; "en" when empty.
  database::app::UiLocaleCode ui_locale;
  // Hands the analytics events queued in the caller's app database on; nothing when empty.
  std::function<Task<void>(database::app::AppDatabase)> drain_analytics;
  // The configured default routing target of a delivery chat.
  std::function<Task<std::optional<std::string>>()> default_target;
  // The unattended agent turn of a prompt run, delivery included; none: "the Codex runtime is unavailable".
  PromptRunner run_prompt;
  // The Telegram home chat of a workflow's delivery; none: not configured.
  TelegramSender send_telegram;
  // The analytics class of a run's failure text; "unknown" when empty.
  std::function<std::string(std::string_view failure)> failure_type;
  // The replay of a workflow run; none: "Workflow runs are not available in this process".
  WorkflowRunner run_workflow;
  // Where run bodies execute: the application's executor.
  Executor executor;
  // Set once the program's exit has begun; none: it never does.
  std::shared_ptr<const std::atomic<bool>> program_exiting;
};

// The program's own, for the application's account: its app database, the system clock, the interface
// events, the desktop probe, notifier and window focus the start-up kept (startup.hpp), the analytics
// client, the agent runtime with Telegram delivery, and the in-process workflow replay, whose waits are
// shortened where `overrides` names one, as a replay started by hand is.
SchedulerServices scheduler_services(const platform::framework::AppHandle& app, const TimingOverrides& overrides);

// Wall-clock Unix milliseconds of the services' clock.
std::int64_t now_ms(const SchedulerServices& services);
RunCancellationRegistry& registry_of(const SchedulerServices& services);
void emit_event(const SchedulerServices& services, std::string_view event,
                const nlohmann::ordered_json& payload = nlohmann::ordered_json(nullptr));
void emit_tasks_changed(const SchedulerServices& services);

}  // namespace tavrin::scheduler
