// How long the gateway's relays let each kind of upstream stream stay silent.
#pragma once

#include <chrono>

#include "models/routing/backends/cloud_backend.hpp"
#include "models/routing/codex/complete.hpp"

namespace tavrin::models::routing {

// The defaults are the nominal limits; tests shorten them.
struct RelayTimings {
  backends::CloudStreamTimings cloud{};
  codex::CodexStreamTimings codex{};
  // How long a Responses stream's last event waits for the upstream's end, so both leave in one write: a
  // client that stops reading at that event then finds the answer ended and keeps its connection.
  std::chrono::milliseconds end_hold{5};
};

}  // namespace tavrin::models::routing
