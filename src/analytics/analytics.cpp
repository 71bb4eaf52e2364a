#include "analytics/analytics.hpp"

#include "accounts/account_context.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "database/app/db.hpp"
#include "database/encrypted/outcome_events.hpp"

namespace tavrin::analytics {
namespace {

struct HandOverSlot {
  std::mutex mutex;
  // Guarded by mutex.
  std::optional<platform::framework::AppHandle> app;
  std::vector<AnalyticsEvent> buffered;
};

HandOverSlot& slot() {
  static HandOverSlot* instance = new HandOverSlot;
  return *instance;
}

void send_through(const platform::framework::AppHandle& app, AnalyticsEvent event) {
  (void)capture_event_via_app(app, event.name, std::move(event.properties));
}

}  // namespace

Task<std::shared_ptr<AnalyticsState>> init_analytics(platform::framework::AppHandle /*app*/) {
  auto state = std::make_shared<AnalyticsState>();
  state->session_started_ms = now_epoch_ms();
  // Only an account has an app database; without one analytics keeps to memory.
  if (accounts::current_account_id()) {
    auto database = co_await database::app::open_app_database();
    if (!database) log_warn("analytics", "app database unavailable: {}", database.error().what());
  }
  co_return state;
}

void attach_analytics_app(const platform::framework::AppHandle& app) {
  std::vector<AnalyticsEvent> buffered;
  {
    HandOverSlot& s = slot();
    std::lock_guard lock(s.mutex);
    s.app = app;
    buffered.swap(s.buffered);
  }
  for (auto& event : buffered) send_through(app, std::move(event));
}

void queue_analytics_event(std::string name, nlohmann::json properties) {
  std::optional<platform::framework::AppHandle> app;
  {
    HandOverSlot& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.app) {
      s.buffered.push_back(AnalyticsEvent{std::move(name), std::move(properties)});
      return;
    }
    app = s.app;
  }
  send_through(*app, AnalyticsEvent{std::move(name), std::move(properties)});
}

void capture_or_buffer_analytics_event(std::string name, nlohmann::json properties) {
  queue_analytics_event(std::move(name), std::move(properties));
}

void install_storage_encryption_events() {
  database::encrypted::set_storage_outcome_sink([](std::string_view name, const nlohmann::json& properties) {
    capture_or_buffer_analytics_event(std::string(name), properties);
  });
}

void stamp_analytics_activity(AnalyticsState& state) {
  std::lock_guard lock(state.mutex);
  if (state.enabled) state.last_activity_ms = now_epoch_ms();
}

Status capture_analytics_event(AnalyticsState& state, std::string_view name, nlohmann::json properties) {
  if (name.starts_with("personal_v2_")) return fail("Personal session outcomes require the native consent snapshot");
  if (name.empty()) return fail("analytics event name is empty");
  if (!properties.is_object()) return fail("analytics event properties must be an object");
  std::lock_guard lock(state.mutex);
  state.outbox.push_back(AnalyticsEvent{std::string(name), std::move(properties)});
  return {};
}

Status capture_event_via_app(const platform::framework::AppHandle& app, std::string_view name,
                             nlohmann::json properties) {
  auto state = app.try_state<AnalyticsState>();
  if (!state) return {};
  return capture_analytics_event(*state, name, std::move(properties));
}

Task<void> finish_analytics_session(platform::framework::AppHandle app, std::optional<int> /*pending_exit_code*/) {
  if (auto state = app.try_state<AnalyticsState>()) {
    std::int64_t started;
    {
      std::lock_guard lock(state->mutex);
      started = state->session_started_ms;
    }
    nlohmann::json properties = nlohmann::json::object();
    properties["duration_ms"] = std::max<std::int64_t>(now_epoch_ms() - started, 0);
    properties["end_reason"] = "clean";
    (void)capture_analytics_event(*state, "app_session_ended", std::move(properties));
  }
  // Last: whatever the session wrote reaches the database file before the process ends.
  (void)co_await database::app::checkpoint_app_database();
}

}  // namespace tavrin::analytics
