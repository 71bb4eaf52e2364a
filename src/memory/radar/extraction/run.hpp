// One guarded to-do extraction run and the slot that queues runs after a sync. A run takes the run lock
// (one run at a time, manual or after a sync), lets whatever holds the Google service locks finish,
// refuses when the Google account changed since the caller looked, ends quietly without a Google
// connection, and otherwise runs one extraction pass with the configured model and its run budget,
// reporting the "extraction" stage to analytics. One TodoExtraction serves the program; start-up
// registers it with the application.
//
//   auto summary = co_await extraction->run_todo_extraction("manual", epochs_now);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "memory/radar/account_epochs.hpp"
#include "memory/radar/todos/effects.hpp"
#include "memory/radar/todos/extraction_queue.hpp"
#include "memory/vault/jobs/radar_timer.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory::radar {
class RadarSync;
struct RadarSyncReport;
}  // namespace tavrin::memory::radar

namespace tavrin::memory::radar::extraction {

inline constexpr std::string_view kAccountChangedMidPass =
    "radar to-do extraction stopped: the Google account changed mid-pass";
inline constexpr std::string_view kAutoModel = "tavrin:auto";

// What a pass did, written to the interface with its members in this order.
struct ExtractionSummary {
  std::uint32_t expired = 0;
  std::uint32_t fulfilled_expired = 0;
  std::uint32_t failed = 0;
  std::uint32_t processed = 0;
  std::uint32_t skipped = 0;
  std::uint32_t added = 0;
  std::uint32_t updated = 0;
  std::uint32_t pending = 0;
  std::optional<std::string> error;
  friend bool operator==(const ExtractionSummary&, const ExtractionSummary&) = default;
};
[[nodiscard]] nlohmann::ordered_json extraction_summary_json(const ExtractionSummary& summary);

struct ExtractionTimings {
  std::chrono::milliseconds run_budget{600'000};
  std::chrono::milliseconds model_limit{60'000};
  std::chrono::milliseconds retry_pause{1'000};
};

// One pass with the run's model id and the caller's account epochs.
using ExtractionPass = std::function<Task<Result<ExtractionSummary>>(std::string model, AccountEpochs epochs)>;

struct TodoExtractionServices {
  // Where "radar:todos-changed" goes; none before the desktop registered itself.
  std::optional<platform::framework::AppHandle> app;
  todos::AnalyticsSink analytics;
  // A stored Google token is readable for Gmail or for Calendar; empty: never.
  std::function<Task<bool>()> google_connected;
  // Takes and at once releases the Gmail, then the Calendar service lock; empty: nothing to wait for.
  std::function<Task<void>()> wait_for_google_services;
  // The configured default routing target; empty: none.
  std::function<Task<std::optional<std::string>>()> default_target;
  ExtractionPass pass;
  // The account epochs now; empty: 0 and 0, never moving.
  std::function<AccountEpochs()> epochs;
  // Empty: the system's.
  std::shared_ptr<const tavrin::Clock> clock;
  ExtractionTimings timings;
};

// The configured target trimmed of Unicode white space; "tavrin:auto" when there is none or it is blank.
[[nodiscard]] std::string resolve_todo_model(const std::optional<std::string>& target);

class TodoExtraction {
 public:
  TodoExtraction(Executor executor, TodoExtractionServices services);
  TodoExtraction(const TodoExtraction&) = delete;
  TodoExtraction& operator=(const TodoExtraction&) = delete;

  // `trigger` is "manual" or "after_sync"; `epochs` those the caller observed before asking.
  [[nodiscard]] Task<Result<ExtractionSummary>> run_todo_extraction(std::string trigger, AccountEpochs epochs);
  // The run a sync queued: it has no one to answer, so a failure goes to the log, and to standard error
  // once until a run succeeds or fails otherwise.
  [[nodiscard]] Task<void> run_todo_extraction_after_sync(AccountEpochs epochs);
  // Queues an after-sync run unless the slot is closed or the epochs moved; a run still waiting is
  // replaced. Never waits for the run.
  void schedule_extraction_run(AccountEpochs epochs);
  // The Radar check of the timer and of `radar_sync_now`: one pass through the sync's single-flight slot,
  // its stage reported to this extraction's analytics, and, when the pass asks for it, an after-sync run
  // queued here with the pass's epochs. A check that joined a running pass only gets its report.
  [[nodiscard]] Task<Result<RadarSyncReport>> run_radar_check(RadarSync& sync, vault::jobs::RadarSyncTrigger trigger);
  // Closes the slot for good, drops the waiting run and cancels the one executing; returns once it ended.
  [[nodiscard]] Task<void> stop_todo_extraction();

  const TodoExtractionServices& services() const { return services_; }
  AccountEpochs current_epochs() const;

 private:
  // Constant after construction.
  const TodoExtractionServices services_;
  AsyncMutex run_lock_;
  // A failure that repeats with every sync (an index that cannot be written) is said on the terminal once;
  // the log keeps every occurrence. Ahead of the queue, whose runs write to it.
  StateChangeLog after_sync_failures_{Logger::plain()};
  // The after-sync runs: one at a time, only the newest waiting.
  const std::shared_ptr<todos::RadarExtractionQueue> queue_;
};

}  // namespace tavrin::memory::radar::extraction
