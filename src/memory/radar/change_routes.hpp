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

struct AgendaWindow {
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
};

// The agenda's bounds: explicit `from` and `to` each win over the named range's ("today", "tomorrow",
// "yesterday", "this_week", "next_7d", "last_7d"; local days in the process's zone, each ending 1 ms
// before the next day start, "last_7d" ending now). Unknown names: "invalid range".
[[nodiscard]] Result<AgendaWindow> resolve_agenda_window(std::optional<std::string_view> range,
                                                         std::optional<std::int64_t> from,
                                                         std::optional<std::int64_t> to, std::int64_t now_ms);

// Cached events overlapping [lower, upper] (all-day events by their day keys), earliest start first.
[[nodiscard]] Result<std::vector<nlohmann::json>> query_radar_agenda(database::Connection& conn, std::int64_t lower,
                                                                     std::int64_t upper, std::int64_t lower_day,
                                                                     std::int64_t upper_day);

// {"from"?, "to"?, "range"?} → {"events": [...]}; without bounds 14 days either side of `now_ms`.
RouteAnswer bridge_radar_agenda(database::Connection& conn, const nlohmann::json& body, std::int64_t now_ms);

}  // namespace tavrin::memory::radar
