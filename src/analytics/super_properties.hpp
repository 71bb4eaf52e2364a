// The outgoing analytics event: the identity it is counted under, what the user's consent strips, the
// properties every event carries, then the event's own, handed to the analytics client's send queue.
// The caller has validated the event and holds the state's lock while it reads the snapshots.
//
//   build_super_properties(state, "first_open", json::object(), context, std::nullopt, std::nullopt);
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "database/app/analytics_outbox.hpp"

namespace tavrin::analytics {

struct AnalyticsState;
struct OnboardingRun;

// The event is queued, or dropped without a client or when consent drops it; an error only for an event
// time that cannot be sent ("invalid analytics timestamp", or one later than now).
[[nodiscard]] Status build_super_properties(const AnalyticsState& state, std::string_view name,
                                            nlohmann::json properties, const database::app::CaptureContext& context,
                                            const std::optional<OnboardingRun>& run,
                                            std::optional<std::uint64_t> event_time_ms);

// The `ui_surface` an event is sent from; none for the personal-cloud events other than the unattended
// result.
std::optional<std::string_view> ui_surface_of(std::string_view name, const nlohmann::json& properties);

}  // namespace tavrin::analytics
