// Route body of the memory bridge's Radar change feed, POST /v1/memory/radar/changes: a page of what the
// mail and calendar syncs saw appear, change or disappear, newest first. Runs on the memory database's
// connection thread; only reads.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "database/connection.hpp"
#include "memory/radar/route_answer.hpp"

namespace tavrin::memory::radar {

// The feed's start bound: `since` when no range is named, else the named range's start at `now_ms`
// ("last_24h", "last_7d", "this_week", "since_this_morning"; local days in the process's zone). An
// unknown name, or a day without a start, is the error "invalid range".
[[nodiscard]] Result<std::optional<std::int64_t>> resolve_changes_since(std::optional<std::int64_t> since,
                                                                        std::optional<std::string_view> range,
                                                                        std::int64_t now_ms);

// {"since"?, "range"?, "before"?, "kind"?, "limit"?} → {"changes": [...], "nextCursor": text or null}.
RouteAnswer bridge_radar_changes(database::Connection& conn, const nlohmann::json& body, std::int64_t now_ms);

}  // namespace tavrin::memory::radar
