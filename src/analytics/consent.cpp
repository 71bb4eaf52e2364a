#include "analytics/consent.hpp"

#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "analytics/analytics.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"

namespace tavrin::analytics {
namespace {

void open_new_consent_period(PersistedAnalytics& record) {
  if (record.consent_epoch != std::numeric_limits<std::uint64_t>::max()) ++record.consent_epoch;
}

}  // namespace

Task<Status> sync_analytics_context(AnalyticsState& state) {
  // Without an outbox of its own the context still reaches the process's database, which every other
  // producer of events follows.
  Result<database::app::AppDatabase> database = outbox_database(state);
  if (!database) co_return fail(std::move(database).error());
  CaptureContext context;
  {
    std::lock_guard lock(state.mutex);
    context = current_capture_context(state);
  }
  co_return co_await database::app::replace_analytics_context(std::move(*database), std::move(context));
}

Task<Status> analytics_set_enabled(std::shared_ptr<AnalyticsState> state, bool enabled, std::function<void()> changed) {
  auto consent = co_await state->consent_lock.lock();
  {
    auto flag = co_await state->shutdown_lock.lock();
    if (state->shut_down) co_return fail("analytics is shutting down");
  }
  // Nothing more leaves from the moment the user said no, not even what the client already holds.
  if (!enabled) state->enabled->store(false);
  Status saved;
  {
    std::lock_guard lock(state->mutex);
    PersistedAnalytics& record = state->persisted;
    if (record.analytics_enabled && !enabled) open_new_consent_period(record);
    record.analytics_enabled = enabled;
    if (!enabled) {
      record.other.erase("personal_first_cloud");
      record.last_launched_version.reset();
      record.identified_account.reset();
    }
    saved = save_analytics_state(state->path, record);
  }
  Status synced = co_await sync_analytics_context(*state);
  if (enabled && saved && synced) {
    state->enabled->store(true);
    if (changed) changed();
    if (auto identified = identify_analytics_account(*state); !identified) {
      log_warn("analytics", "deferred identification failed: {}", identified.error().what());
    }
    co_return Status{};
  }
  state->enabled->store(false);
  if (enabled) {
    // The switch-on did not hold: off again, in a period of its own.
    {
      std::lock_guard lock(state->mutex);
      state->persisted.analytics_enabled = false;
      state->persisted.identified_account.reset();
      open_new_consent_period(state->persisted);
    }
    persist_analytics_state(*state);
    (void)co_await sync_analytics_context(*state);
  }
  if (state->client) {
    co_await state->client->flush();
    // A flush cut short by a hung host leaves events of the closed period queued; the next switch-on
    // would open the gate on them.
    (void)state->client->take_queued();
  }
  if (!saved) co_return saved;
  co_return synced;
}

Task<void> reset_identity_for_sign_out(std::shared_ptr<AnalyticsState> state) {
  auto consent = co_await state->consent_lock.lock();
  bool shutting_down = false;
  {
    auto flag = co_await state->shutdown_lock.lock();
    shutting_down = state->shut_down;
  }
  std::lock_guard lock(state->mutex);
  PersistedAnalytics& record = state->persisted;
  if (!shutting_down && !record.outgoing_context) record.outgoing_context = current_capture_context(*state);
  record.account_id.reset();
  record.identified_account.reset();
  record.device_id = new_uuid_v4();
  if (Status saved = save_analytics_state(state->path, record); !saved) {
    log_warn("analytics", "sign-out identity reset failed: {}", saved.error().what());
  }
}

}  // namespace tavrin::analytics
