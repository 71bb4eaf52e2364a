// Product analytics as the desktop shell sees it: the client state registered at start-up, the hand-over
// of events queued before the application existed, the activity heartbeat, event capture and the end of
// the session at exit, which checkpoints the app database as its very last step. Consent, delivery and
// the durable outbox come with the analytics subsystem; until then events are kept in memory only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::analytics {

struct AnalyticsEvent {
  std::string name;
  nlohmann::json properties;
};

struct AnalyticsState {
  std::mutex mutex;
  // Guarded by mutex.
  bool enabled = false;
  std::int64_t session_started_ms = 0;
  std::optional<std::int64_t> last_activity_ms;
  std::vector<AnalyticsEvent> outbox;
};

// The client state for this process. Opens the app database, where the analytics records live; a
// failure is logged and analytics goes on without it. Never fails.
Task<std::shared_ptr<AnalyticsState>> init_analytics(platform::framework::AppHandle app);
// Stores the application in the hand-over slot and sends the events buffered before it, in order.
void attach_analytics_app(const platform::framework::AppHandle& app);
// Buffers an event for the application not yet attached (or sends it at once when it is).
void queue_analytics_event(std::string name, nlohmann::json properties);
// Records one event from anywhere in the process: buffered until the analytics client runs, then
// captured through it. Never fails and never blocks for long.
void capture_or_buffer_analytics_event(std::string name, nlohmann::json properties);
// Sends the encrypted-storage outcome events of the database layer through
// capture_or_buffer_analytics_event. Call once at start-up, before any database opens.
void install_storage_encryption_events();
// With analytics enabled, records now as the last activity.
void stamp_analytics_activity(AnalyticsState& state);
[[nodiscard]] Status capture_analytics_event(AnalyticsState& state, std::string_view name,
                                             nlohmann::json properties);
// Through the application: queued when the analytics state is registered, dropped otherwise.
[[nodiscard]] Status capture_event_via_app(const platform::framework::AppHandle& app, std::string_view name,
                                           nlohmann::json properties);
// Drains the outbox, records "app_session_ended" and, last, checkpoints the app database.
// `pending_exit_code` tells a restart from a quit.
Task<void> finish_analytics_session(platform::framework::AppHandle app, std::optional<int> pending_exit_code);

}  // namespace tavrin::analytics
