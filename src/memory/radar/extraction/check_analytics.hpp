// The "radar_check_completed" event every Radar check stage (sync, extraction) ends with, and the
// failure class its error text maps to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "memory/radar/sync.hpp"
#include "memory/radar/todos/effects.hpp"

namespace tavrin::memory::radar::extraction {

// One of account_changed, rate_limit, permission, timeout, not_connected, parse, network, cancelled,
// unknown, by the first keyword rule the lower-cased text meets.
[[nodiscard]] std::string_view radar_failure_type(std::string_view error);

// Sends "radar_check_completed" with `extra`, then stage, trigger, outcome, duration_ms (since `started`)
// and failure_type over it, plus the operation's id and actor. Unlike the operation's other events it is
// sent after an account change too: it reports that change.
void capture_radar_check_completed(const todos::RadarOperationAnalytics& analytics, MonotonicTime started,
                                   MonotonicTime now, std::string_view stage, std::string_view trigger,
                                   std::string_view outcome, const std::optional<std::string>& error,
                                   const nlohmann::json& extra);

// The "sync" stage of a check that ran the sync itself (a joining check reports nothing): failure with
// the error, else success, partial (a service synced) or failure, with the summed counts; nothing for a
// sync that succeeded with no service to report.
void capture_radar_sync_stage(const todos::RadarOperationAnalytics& analytics, MonotonicTime started,
                              MonotonicTime now, std::string_view trigger, const Result<RadarSyncReport>& report);

}  // namespace tavrin::memory::radar::extraction
