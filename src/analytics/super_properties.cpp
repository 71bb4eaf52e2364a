#include "analytics/super_properties.hpp"

#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"

namespace tavrin::analytics {
namespace {

using nlohmann::json;

// The last millisecond of the year 9999: what a UTC date-time of the service can still hold.
constexpr std::uint64_t kLatestRepresentableMs = 253402300799999;

}  // namespace

std::optional<std::string_view> ui_surface_of(std::string_view name, const json& properties) {
  if (name == "personal_v2_unattended_result") return "background";
  if (name.starts_with("personal_v2_")) return std::nullopt;
  if (name == "onboarding_complete") return "main_window";
  if (name == "first_open" || name == "$feature_flag_called" || name.starts_with("onboarding_")) {
    const auto screen = properties.find("screen_id");
    // The last onboarding screen is shown in the main window.
    if (screen != properties.end() && *screen == "9a") return "main_window";
    return "onboarding_window";
  }
  return "main_window";
}

Status build_super_properties(const AnalyticsState& state, std::string_view name, json properties,
                              const database::app::CaptureContext& context, const std::optional<OnboardingRun>& run,
                              std::optional<std::uint64_t> event_time_ms) {
  if (!properties.is_object()) return fail("analytics event properties must be an object");
  const bool identified =
      state.full_consent && context.analytics_enabled && context.full_consent && context.consent_epoch != 0;
  if (!identified) {
    // Recovery paths and launch categories are sent only under the proof of a current opt-in.
    if (name == "app_update_recovery") return {};
    properties.erase("recovery_surface");
    properties.erase("update_launch");
  }
  const bool full = identified || (context.full_consent && state.full_consent);
  const bool account_missing = !context.account_id.has_value();
  ClientEvent event{.name = std::string(name),
                    .distinct_id = full && !account_missing ? *context.account_id : context.device_id};

  const std::int64_t now = now_epoch_ms(*state.clock);
  event.timestamp_ms = now;
  if (event_time_ms) {
    if (*event_time_ms > kLatestRepresentableMs) return fail("invalid analytics timestamp");
    if (static_cast<std::int64_t>(*event_time_ms) > now) return fail("invalid analytics timestamp: it lies in the future");
    event.timestamp_ms = static_cast<std::int64_t>(*event_time_ms);
  }

  std::optional<std::string> persona;
  if (name == "onboarding_persona_selected" && full) {
    if (auto it = properties.find("persona"); it != properties.end() && it->is_string()) persona = it->get<std::string>();
  }
  json& out = event.properties;
  out = json::object();
  if (!persona) {
    if (account_missing || !full) out["$process_person_profile"] = false;
    if (!full) out["$geoip_disable"] = true;
  }
  out["distribution_channel"] = state.distribution_channel;
  out["consent_state"] = full ? "full" : "essential";
  out["app_version"] = state.app_version;
  out["os_version"] = state.os_version;
  out["platform"] = "linux";
  out["locale"] = state.locale;
  out["event_schema_version"] = 1;
  out["onboarding_flow_version"] = 2;
  if (auto surface = ui_surface_of(name, properties)) out["ui_surface"] = *surface;
  if (persona) out["$set"] = json{{"persona", *persona}};
  if (name.starts_with("onboarding_") && run) {
    out["onboarding_run_id"] = run->run_id;
    out["is_resumed_run"] = run->is_resumed_run;
    for (const auto& [flag, variant] : run->variants) out["$feature/" + flag] = variant;
  }
  for (auto it = properties.begin(); it != properties.end(); ++it) out[it.key()] = std::move(it.value());
  out["environment"] = context.environment ? json(*context.environment) : json(nullptr);

  if (!state.client) return {};
  event.uuid = new_uuid_v4();
  return state.client->capture(std::move(event));
}

}  // namespace tavrin::analytics
