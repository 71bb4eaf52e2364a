// Route bodies of the memory bridge's Radar to-do routes: POST /v1/memory/radar/todos lists the to-dos,
// POST /v1/memory/radar/todo changes one. Each takes the request body as parsed JSON and runs on the
// memory database's connection thread (the bridge calls it inside one memory database call; a failed
// call is a 500 with an empty body).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "database/connection.hpp"
#include "memory/radar/route_answer.hpp"
#include "memory/radar/todos/actions.hpp"

namespace tavrin::memory::radar {

// Body {"statuses"?: [text], "limit"?: u32}; answers {"todos": [RadarTodo]}.
RouteAnswer bridge_radar_todos(database::Connection& conn, const nlohmann::json& body);

// The change route's answer and, when the action was stored, what it did and was asked, for its effects.
struct TodoChange {
  RouteAnswer answer;
  std::optional<todos::TodoAction> request;
  std::optional<todos::TodoActionOutcome> outcome;
};

// Body {"action": text, "id"?, "title"?, "dueAt"?, "clearDue"?, "reason"?, "snoozeUntil"?}; answers the
// to-do after the action (null after delete) or {"error": message} with 400, 404, 409 or 500.
// `new_id` names a created to-do.
TodoChange bridge_radar_todo(database::Connection& conn, const nlohmann::json& body, std::int64_t now_ms,
                             std::string_view new_id);

}  // namespace tavrin::memory::radar
