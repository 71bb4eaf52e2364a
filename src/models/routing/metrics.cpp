#include "models/routing/metrics.hpp"

#include <fmt/core.h>

#include "core/log.hpp"

namespace tavrin::models::routing {

RequestMetrics finish_stream_metrics(RequestMetrics prefilled, UsagePair usage,
                                     std::chrono::steady_clock::time_point started_at, const Clock& clock) {
  prefilled.input_tokens = static_cast<std::int64_t>(usage.first);
  prefilled.output_tokens = static_cast<std::int64_t>(usage.second);
  prefilled.tool_rounds = 0;
  prefilled.tools_used.reset();
  prefilled.latency_ms = elapsed_ms(started_at, clock);
  return prefilled;
}

Task<void> write_stream_metrics(const MetricsSink& sink, RequestMetrics row) {
  if (!sink) co_return;
  Status written = co_await sink(std::move(row));
  if (!written) print_stderr_line("[routing] metrics insert failed: " + written.error().what());
}

}  // namespace tavrin::models::routing
