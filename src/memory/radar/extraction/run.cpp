#include "memory/radar/extraction/run.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "memory/radar/extraction/check_analytics.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

using nlohmann::json;


// The report's counts; `updated` leaves out the fulfilled expiries, which have their own member.
json summary_counts(const ExtractionSummary& s) {
  json counts = json::object();
  counts["added"] = s.added;
  counts["updated"] = s.updated > s.fulfilled_expired ? s.updated - s.fulfilled_expired : 0u;
  counts["processed"] = s.processed;
  counts["skipped"] = s.skipped;
  counts["pending"] = s.pending;
  counts["expired"] = s.expired;
  counts["fulfilled_expired"] = s.fulfilled_expired;
  return counts;
}

}  // namespace

nlohmann::ordered_json extraction_summary_json(const ExtractionSummary& s) {
  nlohmann::ordered_json out;
  out["expired"] = s.expired;
  out["fulfilledExpired"] = s.fulfilled_expired;
  out["failed"] = s.failed;
  out["processed"] = s.processed;
  out["skipped"] = s.skipped;
  out["added"] = s.added;
  out["updated"] = s.updated;
  out["pending"] = s.pending;
  out["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string resolve_todo_model(const std::optional<std::string>& target) {
  if (!target) return std::string(kAutoModel);
  std::string_view trimmed = trim_unicode_space(*target);
  return trimmed.empty() ? std::string(kAutoModel) : std::string(trimmed);
}

TodoExtraction::TodoExtraction(Executor executor, TodoExtractionServices services)
    : executor_(std::move(executor)), services_(std::move(services)) {}

AccountEpochs TodoExtraction::current_epochs() const {
  return services_.epochs ? services_.epochs() : account_epochs();
}

Task<Result<ExtractionSummary>> TodoExtraction::run_todo_extraction(std::string trigger, AccountEpochs epochs) {
  AsyncMutex::Lock held = co_await run_lock_.lock();
  const tavrin::Clock& clock = services_.clock ? *services_.clock : real_clock();
  const todos::RadarOperationAnalytics analytics = todos::radar_operation_analytics("system", services_.analytics);
  const MonotonicTime started = clock.monotonic_now();
  auto report = [&](std::string_view outcome, const std::optional<std::string>& error, const json& extra) {
    capture_radar_check_completed(analytics, started, clock.monotonic_now(), "extraction", trigger, outcome, error,
                                  extra);
  };

  // Whatever holds a service lock (a sync, a disconnection) finishes first, so its epoch change is seen.
  if (services_.wait_for_google_services) co_await services_.wait_for_google_services();
  if (current_epochs() != epochs) {
    Error changed{std::string(kAccountChangedMidPass)};
    report("failure", changed.what(), json::object());
    co_return std::unexpected(std::move(changed));
  }
  if (!services_.google_connected || !co_await services_.google_connected()) co_return ExtractionSummary{};

  std::optional<std::string> target;
  if (services_.default_target) target = co_await services_.default_target();
  const std::string model = resolve_todo_model(target);
  Result<ExtractionSummary> result = std::unexpected(Error("radar to-do extraction is not available"));
  if (services_.pass) result = co_await services_.pass(model, epochs);
  todos::emit_todos_changed(services_.app, 0, 0);

  if (!result) {
    report("failure", result.error().what(), json::object());
  } else if (!result->error) {
    report(result->pending == 0 ? "success" : "partial", std::nullopt, summary_counts(*result));
  } else {
    const bool none_succeeded = std::uint64_t{result->processed} <= std::uint64_t{result->failed} + result->skipped;
    report(none_succeeded ? "failure" : "partial", result->error, summary_counts(*result));
  }
  co_return result;
}

void TodoExtraction::schedule_extraction_run(AccountEpochs epochs) {
  {
    std::lock_guard lock(slot_mutex_);
    if (closed_ || current_epochs() != epochs) return;
    pending_ = epochs;  // a run still waiting gives way to the newest
    if (driving_) return;
    driving_ = true;
    driver_done_ = AsyncEvent();
  }
  // Outside the lock: spawn may begin the driver on this thread, and its first step takes the lock.
  spawn(executor_, drive(), "radar to-do extraction driver");
}

Task<void> TodoExtraction::drive() {
  while (true) {
    std::optional<AccountEpochs> next;
    {
      std::lock_guard lock(slot_mutex_);
      if (!closed_) next = std::exchange(pending_, std::nullopt);
      if (!next) {
        driving_ = false;
        driver_done_.set();
        co_return;
      }
    }
    auto run = [this](AccountEpochs epochs) -> Task<void> {
      Result<ExtractionSummary> ran = co_await run_todo_extraction("after_sync", epochs);
      if (!ran) print_stderr_line("radar::todos extraction failed: " + ran.error().what());
    };
    (void)co_await with_cancel(run(*next), driver_cancel_);
  }
}

Task<void> TodoExtraction::stop_todo_extraction() {
  std::optional<AsyncEvent> done;
  {
    std::lock_guard lock(slot_mutex_);
    closed_ = true;
    pending_.reset();
    if (driving_) done = driver_done_;
  }
  if (!done) co_return;
  driver_cancel_.cancel();
  (void)co_await done->wait();
}

}  // namespace tavrin::memory::radar::extraction
