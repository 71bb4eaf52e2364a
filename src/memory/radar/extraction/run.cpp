#include "memory/radar/extraction/run.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "database/record_fields.hpp"
#include "memory/radar/sync.hpp"
#include "memory/radar/todos/sync_check.hpp"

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
  constexpr auto kFields =
      TAVRIN_RECORD_FIELDS(expired, fulfilled_expired, failed, processed, skipped, added, updated, pending, error);
  return database::record_json(s, kFields);
}

std::string resolve_todo_model(const std::optional<std::string>& target) {
  if (!target) return std::string(kAutoModel);
  std::string_view trimmed = trim_unicode_space(*target);
  return trimmed.empty() ? std::string(kAutoModel) : std::string(trimmed);
}

TodoExtraction::TodoExtraction(Executor executor, TodoExtractionServices services)
    : services_(std::move(services)),
      queue_(todos::RadarExtractionQueue::make(
          std::move(executor),
          [this](AccountEpochs epochs) { return run_todo_extraction_after_sync(epochs); },
          [this] { return current_epochs(); })) {}

Task<void> TodoExtraction::run_todo_extraction_after_sync(AccountEpochs epochs) {
  Result<ExtractionSummary> ran = co_await run_todo_extraction("after_sync", epochs);
  if (ran) {
    after_sync_failures_.clear();
    co_return;
  }
  const std::string line = "radar::todos extraction failed: " + ran.error().what();
  after_sync_failures_.report(LogLevel::warn, line, line);
}

AccountEpochs TodoExtraction::current_epochs() const {
  return services_.epochs ? services_.epochs() : AccountEpochs{};
}

Task<Result<ExtractionSummary>> TodoExtraction::run_todo_extraction(std::string trigger, AccountEpochs epochs) {
  AsyncMutex::Lock held = co_await run_lock_.lock();
  // Started once the lock is held, so that its duration counts from there.
  const todos::RadarOperationAnalytics analytics = todos::radar_operation_analytics(
      "system", services_.analytics, services_.clock ? services_.clock : shared_real_clock());
  auto report = [&](std::string_view outcome, const std::optional<std::string>& error, const json& extra) {
    analytics.capture_radar_check_completed("extraction", trigger, outcome, error, extra);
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

Task<Result<RadarSyncReport>> TodoExtraction::run_radar_check(RadarSync& sync, vault::jobs::RadarSyncTrigger trigger) {
  const todos::RadarSyncCheckServices check{
      .analytics = services_.analytics,
      .clock = sync.services().clock ? sync.services().clock : shared_real_clock(),
      .queue_extraction = [this](AccountEpochs epochs) { schedule_extraction_run(epochs); },
  };
  co_return co_await todos::run_radar_sync_check(sync, trigger, check);
}

void TodoExtraction::schedule_extraction_run(AccountEpochs epochs) { queue_->queue(epochs); }

Task<void> TodoExtraction::stop_todo_extraction() { co_await queue_->close(); }

}  // namespace tavrin::memory::radar::extraction
