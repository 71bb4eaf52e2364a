// The long waits of the local model runtime in one record, so that tests never wait real seconds. The
// program uses the defaults; the start-up's timing overrides may only shorten a wait, never lengthen it,
// except the two stop limits, which may grow to 30 s. The supervisor process reads its own at its start
// (it inherits the variable they come from).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/clock.hpp"
#include "core/timing_overrides.hpp"

namespace tavrin::model_supervisor {

struct SupervisorTimings {
  // Stopping a server's tree: how long its processes may take to go, then the server itself.
  std::chrono::milliseconds stop_descendants{std::chrono::seconds(2)};  // "supervisor_stop_descendants_ms"
  std::chrono::milliseconds stop_child{std::chrono::seconds(2)};        // "supervisor_stop_child_ms"
  std::chrono::milliseconds poll{20};                                   // "supervisor_poll_ms"
  // A local server's /health probe.
  std::chrono::milliseconds health_probe{std::chrono::seconds(3)};      // "local_health_probe_ms"
  // How long the speech server may take to become ready.
  std::chrono::milliseconds asr_readiness{std::chrono::seconds(30)};    // "asr_readiness_ms"
  // The pause after the chat server stopped for a model change, before files go or it starts again.
  std::chrono::milliseconds model_change_pause{500};                    // "model_change_pause_ms"
  // The pause between two readiness probes of the speech server.
  std::chrono::milliseconds asr_readiness_pause{200};                   // "asr_readiness_pause_ms"
  // What the waits above are measured on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

// The defaults with the members `overrides` names applied.
SupervisorTimings supervisor_timings(const TimingOverrides& overrides);
// Whether `member` is a member of this record.
bool is_supervisor_timing(std::string_view member);

}  // namespace tavrin::model_supervisor
