// The application's analytics sink, the one start-up hands to the emitters. In the desktop process the
// events raised before the analytics state runs wait in it (the first 64, in order) and go out once the
// state is attached, then each at once through capture_analytics_event. A helper process has no client:
// its sink queues every event in the app database's outbox under the context the desktop process
// published, and the desktop process takes them from there.
//
//   auto sink = std::make_shared<AnalyticsHandOver>();
//   install_storage_encryption_events(*user_device_file_key().outcomes(), sink);  // before any database opens
//   ...
//   sink->attach(state);  // once start_analytics has answered
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "accounts/ui_locale.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/analytics_outbox.hpp"
#include "database/app/analytics_sink.hpp"
#include "database/encrypted/outcome_events.hpp"

namespace tavrin::platform::framework {
class AppHandle;
}

namespace tavrin::database::app {
class AppDatabase;
}

namespace tavrin::analytics {

struct AnalyticsState;
struct HandOverShared;

// Where a helper process (set up with the account it works for) queues its events: the app database that
// `database` answers (its start-up's, opened at the latest by the first event), from tasks on `executor`.
struct HelperOutbox {
  std::function<Task<Result<database::app::AppDatabase>>()> database;
  Executor executor;
  // Dates the events queued for the desktop process.
  std::shared_ptr<const Clock> clock = shared_real_clock();
  // The interface language the queued events are stamped with: a helper holds no choice of its own, so
  // the stored one, read at each use.
  database::app::UiLocaleCode ui_locale = accounts::stored_ui_locale;
};

class AnalyticsHandOver final : public database::app::AnalyticsSink {
 public:
  // The desktop process's: events wait until attach().
  AnalyticsHandOver();
  // A helper process's: events raised while no context is published, or without a database, are dropped.
  explicit AnalyticsHandOver(HelperOutbox outbox);
  ~AnalyticsHandOver() override;
  AnalyticsHandOver(const AnalyticsHandOver&) = delete;
  AnalyticsHandOver& operator=(const AnalyticsHandOver&) = delete;

  // Takes the running state and sends the events kept before it, in order.
  void attach(std::shared_ptr<AnalyticsState> state);

  void capture(std::string name, nlohmann::json properties) override;
  std::optional<database::app::CaptureContext> capture_context() override;
  // Through submit_radar_event, which drops the event when the identity moved since `started`.
  void capture_under(std::string name, nlohmann::json properties,
                     const database::app::CaptureContext& started) override;

 private:
  std::shared_ptr<HandOverShared> shared_;
};

// The sink the application manages (an AnalyticsHandOver), none when it has none.
std::shared_ptr<database::app::AnalyticsSink> analytics_sink_of(const platform::framework::AppHandle& app);

// Sends the encrypted-storage outcome events reported to `outcomes` (the device key record's, which the
// process's opens use) to `sink` (none: dropped). Call once at start-up, before any database opens.
void install_storage_encryption_events(database::encrypted::StorageOutcomes& outcomes,
                                       std::shared_ptr<database::app::AnalyticsSink> sink);

}  // namespace tavrin::analytics
