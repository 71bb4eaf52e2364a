// How a routed request hands its finished usage row to the app database: the relays and the request
// handlers get a sink bound to the database handle and write the row once, at the end of the request.
#pragma once

#include <chrono>
#include <functional>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/routing/usage.hpp"

namespace tavrin::models::routing {

// Stores the row and answers how that went: the gateway's hands it to its usage writer.
using MetricsSink = std::function<Task<Status>(RequestMetrics row)>;

// The prefilled row of a relayed request, completed at its end: the last token counts seen, no tool
// rounds, and the milliseconds since `started_at` on `clock`.
RequestMetrics finish_stream_metrics(RequestMetrics prefilled, UsagePair usage,
                                     std::chrono::steady_clock::time_point started_at, const Clock& clock);

// Stores the row through the sink and waits for it. A failure reaches standard error only, as
// "[routing] metrics insert failed: <error>"; the request goes on.
Task<void> write_stream_metrics(const MetricsSink& sink, RequestMetrics row);

}  // namespace tavrin::models::routing
