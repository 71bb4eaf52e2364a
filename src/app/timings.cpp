#include "app/timings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/diag.hpp"
#include "auth/sign_in_settings.hpp"
#include "core/json.hpp"
#include "memory/infra/job_loop.hpp"
#include "model_supervisor/timings.hpp"
#include "models/routing/backends/cloud_backend.hpp"
#include "status/report.hpp"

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
    if (auth::is_sign_in_timing(name)) continue;  // the sign-in flows' own record
    if (models::routing::backends::is_cloud_stream_timing(name)) continue;  // the gateway's relays' own
    if (status::is_status_timing(name)) continue;  // the status report's own
    if (memory::is_memory_job_timing(name)) continue;  // the memory jobs' own
    std::chrono::milliseconds* wait = name == "credential_owner_wait_ms"   ? &timings.credential_owner_wait
                                      : name == "chat_title_limit_ms"      ? &timings.chat_title_limit
                                      : name == "artifact_import_retry_ms" ? &timings.artifact_import_retry
                                                                           : nullptr;
    if (wait == nullptr || !value.is_number_unsigned()) {
      stderr_line("[timings] TAVRIN_TIMINGS: ignored member " + name);
      continue;
    }
    const std::chrono::milliseconds asked(std::min<std::uint64_t>(value.get<std::uint64_t>(), 1U << 31));
    *wait = std::min(*wait, asked);
  }
  return timings;
}

}  // namespace tavrin::app
