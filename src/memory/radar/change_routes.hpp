// Route bodies of the memory bridge's Radar change feed, POST /v1/memory/radar/changes (a page of what the
// mail and calendar syncs saw appear, change or disappear, newest first) and agenda,
// POST /v1/memory/radar/agenda (cached events of a window). Run on the memory database's connection
// thread; only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "database/connection.hpp"
#include "memory/infra/bridge/time_windows.hpp"
#include "memory/radar/route_answer.hpp"

namespace tavrin::memory::radar {

// {"since"?, "range"?, "before"?, "kind"?, "limit"?} → {"changes": [...], "nextCursor": text or null}.
RouteAnswer bridge_radar_changes(database::Connection& conn, const nlohmann::json& body,
                                 const infra::bridge::TimeSource& time);

// {"from"?, "to"?, "range"?} → {"events": [...]}; without bounds 14 days either side of now.
RouteAnswer bridge_radar_agenda(database::Connection& conn, const nlohmann::json& body,
                                const infra::bridge::TimeSource& time);

}  // namespace tavrin::memory::radar
