#include "models/routing/metrics.hpp"

#include <fmt/core.h>

namespace tavrin::models::routing {

Task<void> write_stream_metrics(const MetricsSink& sink, RequestMetrics row) {
  if (!sink) co_return;
  Status written = co_await sink(std::move(row));
  if (!written) fmt::print(stderr, "[routing] metrics insert failed: {}\n", written.error().what());
}

}  // namespace tavrin::models::routing
