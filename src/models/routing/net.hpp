// The maker cloud's reachability as one process-wide flag, kept by a single background probe (a HEAD of
// the cloud's API base every 30 seconds), so that request paths read it without a network call.
#pragma once

#include <chrono>
#include <string>

namespace tavrin::models::routing {

// True until the first probe cycle has finished; afterwards whether the last cycle got any answer.
bool is_network_reachable();

// Starts the probe task unless one is running; returns at once. Any thread, any number of times.
void spawn_net_task_once();

// Hands the routing decision the probe's two operations.
void register_network_probe();

// Tests probe a loopback fake: its URL, a certificate to trust beside the system's roots and a short
// pause between cycles. Takes effect for the next task started; the running one is stopped.
struct NetworkProbeTarget {
  std::string url;
  std::string extra_ca_pem;
  std::chrono::milliseconds pause{std::chrono::seconds(30)};
};
void set_network_probe_target_for_testing(NetworkProbeTarget target);
void reset_network_probe_for_testing();

}  // namespace tavrin::models::routing
