#include "analytics/capture.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "analytics/allowlist.hpp"
#include "analytics/analytics.hpp"
#include "analytics/onboarding.hpp"
#include "analytics/super_properties.hpp"
#include "core/log.hpp"

namespace tavrin::analytics {
namespace {

using nlohmann::json;
namespace db = database::app;

constexpr std::array<std::string_view, 7> kInterfaceRadarEvents = {
    "radar_viewed",           "radar_help_result",           "radar_source_opened", "radar_help_requested",
    "radar_check_requested",  "radar_suggestion_shown",      "radar_review_details_opened"};

void add_session_properties(const AnalyticsState& state, json& properties) {
  if (!properties.contains("ui_session_id")) properties["ui_session_id"] = db::ui_session_id();
  if (!properties.contains("effective_locale")) properties["effective_locale"] = db::ui_locale_code(state.ui_locale);
}

}  // namespace

void record_analytics_event(AnalyticsState& state, std::string_view name, json properties,
                            const RecordOptions& options) {
  if (!properties.is_object()) return;
  add_session_properties(state, properties);
  std::lock_guard lock(state.mutex);
  PersistedAnalytics& record = state.persisted;
  if (options.onboarding_run_id && (!record.onboarding || record.onboarding->run_id != *options.onboarding_run_id)) {
    return;
  }
  const OnboardingUpdate update = update_onboarding_run(record, name, properties, options.occurred_at_ms, analytics_clock_ms(state));
  if (update.drop) return;
  const CaptureContext context = current_capture_context(state);
  const std::optional<OnboardingRun> run = record.onboarding;
  if (update.changed) {
    if (auto saved = save_analytics_state(state.path, record); !saved) {
      log_warn("analytics", "failed to persist state: {}", saved.error().what());
    }
  }
  if (!record.analytics_enabled) return;
  const bool proof = options.expected_epoch && context.full_consent && context.analytics_enabled &&
                     context.consent_epoch != 0 && context.consent_epoch == *options.expected_epoch;
  if (!proof) {
    if (name == "app_update_recovery") return;
    properties.erase("recovery_surface");
    properties.erase("update_launch");
  }
  if (auto built = build_super_properties(state, name, std::move(properties), context, run, std::nullopt); !built) {
    log_warn("analytics", "dropped event: {}", built.error().what());
  }
}

Status capture_radar_ui_event(AnalyticsState& state, const CaptureRequest& request) {
  const std::string_view name = request.event;
  if (std::ranges::find(kInterfaceRadarEvents, name) == kInterfaceRadarEvents.end()) {
    return fail("Radar mutation outcomes are native-only");
  }
  std::lock_guard lock(state.mutex);
  if (!state.persisted.analytics_enabled) return {};
  json properties = request.properties;
  std::optional<std::string> scope;
  if (auto it = properties.find("scope"); it != properties.end()) {
    if (it->is_string()) scope = it->get<std::string>();
    properties.erase(it);
  }
  // A scope of an earlier device, account, consent period or session: prepared under another context.
  if (!scope || *scope != analytics_scope_id(state)) return {};
  properties["actor"] = "user";
  add_session_properties(state, properties);
  return build_super_properties(state, name, std::move(properties), current_capture_context(state), std::nullopt,
                                std::nullopt);
}

Status analytics_capture(AnalyticsState& state, const CaptureRequest& request,
                         std::optional<std::uint64_t> consent_epoch) {
  const std::string_view name = request.event;
  if (name.size() >= 12 && name.starts_with("personal_v2_")) {
    return fail("Personal session outcomes require the native consent snapshot");
  }
  TAVRIN_RETURN_IF_ERROR(validate_analytics_event(request));
  if (request.properties.contains("update_launch")) return fail("update launch category is native-only");
  if (name.size() >= 6 && name.starts_with("radar_")) return capture_radar_ui_event(state, request);
  record_analytics_event(state, name, request.properties,
                         RecordOptions{.occurred_at_ms = request.occurred_at_ms,
                                       .onboarding_run_id = request.onboarding_run_id,
                                       .expected_epoch = consent_epoch});
  return {};
}

namespace {

bool same_operation(const CaptureContext& current, const CaptureContext& started) {
  return db::capture_context_is_current(current, started) && current.device_id == started.device_id &&
         current.account_id == started.account_id;
}

}  // namespace

Status submit_radar_event(AnalyticsState& state, std::string_view name, json properties,
                          const CaptureContext& operation_context) {
  TAVRIN_RETURN_IF_ERROR(validate_analytics_event(name, properties));
  if (!properties.contains("effective_locale")) properties["effective_locale"] = db::ui_locale_code(state.ui_locale);
  if (properties.value("actor", json()) == "system") properties["ui_surface"] = "background";
  std::lock_guard lock(state.mutex);
  const CaptureContext current = current_capture_context(state);
  // An operation begun under another consent period, device identity or account leaves no events.
  if (!same_operation(current, operation_context)) return {};
  return build_super_properties(state, name, std::move(properties), operation_context, std::nullopt, std::nullopt);
}

}  // namespace tavrin::analytics
