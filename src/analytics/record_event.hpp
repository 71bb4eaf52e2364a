// Recording one event of the running application: the onboarding bookkeeping, the switch and the
// expected consent epoch, then the client's queue under the current context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin::analytics {

struct AnalyticsState;

// Never fails: what is refused is dropped, a failed save or hand-off logged. An event naming another
// onboarding run than the stored one, or recorded under another consent epoch than `expected_epoch`, is
// dropped. Takes the state's lock itself.
void record_analytics_event(AnalyticsState& state, std::string_view name, nlohmann::json properties,
                            std::optional<std::uint64_t> occurred_at_ms = std::nullopt,
                            std::optional<std::string> run_id = std::nullopt,
                            std::optional<std::uint64_t> expected_epoch = std::nullopt);

}  // namespace tavrin::analytics
