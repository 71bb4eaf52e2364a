// Route bodies of the memory bridge's Radar cache routes: POST /v1/memory/radar/search (messages and
// events matching free text), /v1/memory/radar/thread (one thread with bodies) and
// /v1/memory/radar/threads (a page of threads). Each takes the parsed request body and runs on the
// memory database's connection thread; a failed database call is a 500 with an empty body.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "database/connection.hpp"
#include "memory/radar/route_answer.hpp"

namespace tavrin::memory::radar {

// {"query": text, "limit"?: u32} → {"events": [...], "messages": [...]}.
RouteAnswer bridge_radar_search(database::Connection& conn, const nlohmann::json& body);
// {"threadId": text} → {"messages": [...], "threadId": text}.
RouteAnswer bridge_radar_thread(database::Connection& conn, const nlohmann::json& body);
// {"query"?, "before"?, "limit"?, "hideListMail"?} → {"nextCursor": text or null, "threads": [...]}.
RouteAnswer bridge_radar_threads(database::Connection& conn, const nlohmann::json& body);

}  // namespace tavrin::memory::radar
