#include "app/timings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/diag.hpp"
#include "core/json.hpp"
#include "model_supervisor/timings.hpp"
#include "status/report.hpp"
#include "models/routing/backends/cloud_backend.hpp"

namespace tavrin::app {

AppTimings app_timings() {
  AppTimings timings;
  const char* text = std::getenv("TAVRIN_TIMINGS");
  if (text == nullptr || *text == '\0') return timings;
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) {
    stderr_line("[timings] TAVRIN_TIMINGS ignored: not a JSON object");
    return timings;
  }
  for (const auto& [name, value] : parsed->items()) {
    if (model_supervisor::is_supervisor_timing(name)) continue;  // the local model runtime's own record
    if (models::routing::backends::is_cloud_stream_timing(name)) continue;  // the gateway's relays' own
    if (status::is_status_timing(name)) continue;  // the status report's own
    if (name != "credential_owner_wait_ms" || !value.is_number_unsigned()) {
      stderr_line("[timings] TAVRIN_TIMINGS: ignored member " + name);
      continue;
    }
    const std::chrono::milliseconds asked(std::min<std::uint64_t>(value.get<std::uint64_t>(), 1U << 31));
    timings.credential_owner_wait = std::min(timings.credential_owner_wait, asked);
  }
  return timings;
}

}  // namespace tavrin::app
