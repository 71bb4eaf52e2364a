#include "analytics/hand_over.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/capture.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "database/app/analytics_outbox.hpp"
#include "database/app/db.hpp"
#include "database/encrypted/outcome_events.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::analytics {
namespace {

namespace db = database::app;

constexpr std::size_t kMaxBufferedEvents = 64;

struct AnalyticsEvent {
  std::string name;
  nlohmann::json properties;
};

}  // namespace

// What a helper's queueing task shares with the sink that started it.
struct HandOverShared {
  std::mutex mutex;
  // Guarded by mutex.
  std::shared_ptr<AnalyticsState> state;
  std::vector<AnalyticsEvent> buffered;
  // A helper process's outbox and the events on their way to it.
  std::optional<HelperOutbox> helper;
  std::deque<db::QueuedAnalyticsEvent> pending;
  bool flushing = false;
};

namespace {

using Shared = std::shared_ptr<HandOverShared>;

void send_to(AnalyticsState& state, AnalyticsEvent event) {
  // The emitters raise only events the allowlist knows; one it refuses is dropped without a word.
  (void)capture_analytics_event(state, event.name, std::move(event.properties));
}

// Holds `shared`, so that the queueing outlives the sink that started it.
Task<void> flush_helper_events(Shared shared) {
  while (true) {
    std::deque<db::QueuedAnalyticsEvent> batch;
    std::function<Task<Result<db::AppDatabase>>()> open;
    db::UiLocaleCode locale;
    {
      std::lock_guard lock(shared->mutex);
      batch.swap(shared->pending);
      if (batch.empty()) {
        shared->flushing = false;
        co_return;
      }
      open = shared->helper->database;
      locale = shared->helper->ui_locale;
    }
    // The first event may come from the open of this very database: the outbox's open waits for it.
    Result<db::AppDatabase> database = db::app_database_not_open();
    if (open) database = co_await open();
    if (!database) {
      // A failed open reports itself as a storage event too: drop it with the rest rather than retrying
      // the open for it, over and over.
      std::lock_guard lock(shared->mutex);
      shared->pending.clear();
      shared->flushing = false;
      co_return;
    }
    auto published = co_await db::load_analytics_context(*database);
    if (!published || !*published) continue;
    for (auto& event : batch) {
      event.context = **published;
      Task<Status> queueing = db::queue_analytics_event(*database, std::move(event), db::ui_locale_code(locale));
      if (auto queued = co_await std::move(queueing); !queued) {
        log_warn("analytics", "could not queue a storage event: {}", queued.error().what());
      }
    }
  }
}

}  // namespace

AnalyticsHandOver::AnalyticsHandOver() : shared_(std::make_shared<HandOverShared>()) {}

AnalyticsHandOver::AnalyticsHandOver(HelperOutbox outbox) : AnalyticsHandOver() {
  shared_->helper = std::move(outbox);
}

AnalyticsHandOver::~AnalyticsHandOver() = default;

void AnalyticsHandOver::attach(std::shared_ptr<AnalyticsState> state) {
  if (!state) return;
  std::vector<AnalyticsEvent> buffered;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->state = state;
    buffered.swap(shared_->buffered);
  }
  for (auto& event : buffered) send_to(*state, std::move(event));
}

void AnalyticsHandOver::capture(std::string name, nlohmann::json properties) {
  std::shared_ptr<AnalyticsState> state;
  Executor executor;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->helper) {
      shared_->pending.push_back(db::QueuedAnalyticsEvent{.event = std::move(name),
                                                          .properties = std::move(properties),
                                                          .created_at = now_epoch_ms(*shared_->helper->clock)});
      if (shared_->flushing) return;
      shared_->flushing = true;
      executor = shared_->helper->executor;
    } else if (!shared_->state) {
      // Bounded, so that events raised in a loop before the client runs cannot grow without end.
      if (shared_->buffered.size() < kMaxBufferedEvents) {
        shared_->buffered.push_back(AnalyticsEvent{std::move(name), std::move(properties)});
      }
      return;
    } else {
      state = shared_->state;
    }
  }
  if (!state) {
    spawn(executor, flush_helper_events(shared_), "analytics outbox queueing");
    return;
  }
  send_to(*state, AnalyticsEvent{std::move(name), std::move(properties)});
}

std::optional<db::CaptureContext> AnalyticsHandOver::capture_context() {
  std::shared_ptr<AnalyticsState> state;
  {
    std::lock_guard lock(shared_->mutex);
    state = shared_->state;
  }
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mutex);
  return current_capture_context(*state);
}

void AnalyticsHandOver::capture_under(std::string name, nlohmann::json properties, const db::CaptureContext& started) {
  std::shared_ptr<AnalyticsState> state;
  {
    std::lock_guard lock(shared_->mutex);
    state = shared_->state;
  }
  if (!state) return;
  // Recorded under the operation's own snapshot: submit_radar_event drops it when the identity moved.
  if (auto sent = submit_radar_event(*state, name, std::move(properties), started); !sent) {
    // The line as it stands on standard error (no time or level in front of it), and in the log.
    say_and_log(LogLevel::warn, "[analytics] Radar event rejected: " + sent.error().what());
  }
}

std::shared_ptr<db::AnalyticsSink> analytics_sink_of(const platform::framework::AppHandle& app) {
  return app.try_state<AnalyticsHandOver>();
}

void install_storage_encryption_events(database::encrypted::StorageOutcomes& outcomes,
                                       std::shared_ptr<db::AnalyticsSink> sink) {
  if (!sink) {
    (void)outcomes.set_sink({});
    return;
  }
  (void)outcomes.set_sink(
      [sink = std::move(sink)](std::string_view name, const nlohmann::json& properties) {
        sink->capture(std::string(name), properties);
      });
}

}  // namespace tavrin::analytics
