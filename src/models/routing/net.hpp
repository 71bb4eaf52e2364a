// The maker cloud's reachability as one flag, kept by a single background probe (a HEAD of the cloud's
// API base every 30 seconds), so that request paths read it without a network call.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/runtime.hpp"
#include "models/routing/route_services.hpp"

namespace tavrin::models::routing {

// What the probe asks, how often, and where its task runs. An empty URL is the maker cloud's API base, read
// at every cycle; `extra_ca_pem` is trusted beside the system's roots.
struct NetworkProbeTarget {
  std::string url;
  std::string extra_ca_pem;
  // What the probe's client trusts of the extra CA file: the process's record.
  std::shared_ptr<ExtraCaFiles> ca_files{};
  std::chrono::milliseconds pause{std::chrono::seconds(30)};
  // How long one HEAD may take before the cycle counts the cloud as unreachable, and the timer that waits it
  // out (a test releases it on a signal instead).
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};
  std::function<Task<void>(std::chrono::milliseconds)> timeout_wait = [](std::chrono::milliseconds limit) {
    return sleep_for(limit);
  };
  Executor executor;
};

// A probe of `target` with its own flag and task: `reachable` is true until the first cycle has finished,
// afterwards whether the last cycle got any answer; `ensure_running` starts the task unless one runs and
// returns at once (any thread, any number of times). The task ends once the last copy of the probe is
// gone.
NetworkProbe make_network_probe(NetworkProbeTarget target = {});

// Keeps a probe of the maker cloud in `services`, made on the first call and run on its `executor`, and
// makes sure it runs; it lives as long as the services do.
void start_network_probe(RouteServices& services, const Executor& executor);

}  // namespace tavrin::models::routing
