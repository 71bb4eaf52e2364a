// The capture entries of the desktop process: the events of the running application (the interface's,
// through the `analytics_capture` command, and the native ones), each checked, stamped with the current
// capture context under the state's lock and handed to the super-properties; and the interface's Radar
// events, which must carry the current Radar scope.
//
//   analytics_capture(state, request, consent_epoch);   // the command: null or the refusal's text
//   record_analytics_event(state, "first_open", json::object());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "analytics/capture_request.hpp"
#include "core/error.hpp"
#include "database/app/analytics_outbox.hpp"

namespace tavrin::analytics {

struct AnalyticsState;
struct PersistedAnalytics;

struct RecordOptions {
  // Only setup attempts recorded after the fact carry a time.
  std::optional<std::uint64_t> occurred_at_ms{};
  // The event belongs to this onboarding run; dropped when it is not the stored one.
  std::optional<std::string> onboarding_run_id{};
  // The consent epoch the caller recorded under: the proof that keeps `update_launch` and
  // `recovery_surface`, and without which `app_update_recovery` is dropped.
  std::optional<std::uint64_t> expected_epoch{};
};

// Records one event that was already checked: what is dropped (analytics off, another run, no proof) or
// fails on the way is logged, never returned. The caller must not hold the state's lock.
void record_analytics_event(AnalyticsState& state, std::string_view name, nlohmann::json properties,
                            const RecordOptions& options = {});

// The interface's Radar events (those it may send): kept only while analytics is on and the event's
// `scope` is the current Radar scope, then sent with `actor` "user" and without the scope.
[[nodiscard]] Status capture_radar_ui_event(AnalyticsState& state, const CaptureRequest& request);

// The body of `analytics_capture`: the interface's own event, refused with the allowlist's text or one of
// the native-only texts, otherwise recorded (or dropped silently).
[[nodiscard]] Status analytics_capture(AnalyticsState& state, const CaptureRequest& request,
                                       std::optional<std::uint64_t> consent_epoch);

// A native Radar event of an operation that took `operation_context` when it began: checked, then sent
// under that context only while it is still current and names the same device and account.
[[nodiscard]] Status submit_radar_event(AnalyticsState& state, std::string_view name, nlohmann::json properties,
                                        const database::app::CaptureContext& operation_context);

}  // namespace tavrin::analytics
