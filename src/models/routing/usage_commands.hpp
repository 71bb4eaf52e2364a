// The Usage view's two commands over the `requests` rows: `get_recent_requests` pages through the
// latest routed requests, newest first, and `get_routing_model_breakdown` sums them per backend and
// model. Failures are the whole texts the interface shows.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database::app {
class AppDatabase;
}

namespace tavrin::models::routing {

// Rows per page: 5 when the caller gives none, at least 1 and at most 100.
std::uint32_t recent_requests_page_size(std::optional<std::uint32_t> limit);

// The array of recent-request objects with ids below `before` (no bound when absent).
// Failure: "query recent requests: <error>".
Task<Result<nlohmann::ordered_json>> recent_requests_reply(database::app::AppDatabase db,
                                                           std::optional<std::uint32_t> limit,
                                                           std::optional<std::int64_t> before);
// The array of breakdown objects, largest request count first. Failure: "query model breakdown: <error>".
Task<Result<nlohmann::ordered_json>> model_breakdown_reply(database::app::AppDatabase db);

// The command bodies on `database`; without one they fail with its error's text.
Task<Result<nlohmann::ordered_json>> get_recent_requests_command(Result<database::app::AppDatabase> database,
                                                                 std::optional<std::uint32_t> limit,
                                                                 std::optional<std::int64_t> before);
Task<Result<nlohmann::ordered_json>> get_routing_model_breakdown_command(Result<database::app::AppDatabase> database);

}  // namespace tavrin::models::routing
