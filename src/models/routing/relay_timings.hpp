// How long the gateway's relays let each kind of upstream stream stay silent.
#pragma once

#include "models/routing/backends/cloud_backend.hpp"
#include "models/routing/codex/complete.hpp"

namespace tavrin::models::routing {

// The defaults are the nominal limits; tests shorten them.
struct RelayTimings {
  backends::CloudStreamTimings cloud{};
  codex::CodexStreamTimings codex{};
};

}  // namespace tavrin::models::routing
