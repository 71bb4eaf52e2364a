#include "models/routing/net.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "local_tls/local_tls.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/decision.hpp"

namespace tavrin::models::routing {
namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(5);

std::atomic<bool> g_network_reachable{true};

std::mutex g_slot_mutex;
// Guarded by g_slot_mutex. Never destroyed: at exit the runtime its task ran on may already be gone.
std::optional<TaskHandle>& g_probe_task = *new std::optional<TaskHandle>();
std::optional<NetworkProbeTarget> g_test_target;
// Bumped when tests retarget the probe: a task of an older generation ends at its next cycle.
std::atomic<unsigned> g_generation{0};

Task<void> network_probe_task(std::optional<NetworkProbeTarget> target, unsigned generation) {
  HttpClientConfig config = local_tls::https_client_preset();
  config.proxy = ProxyMode::system;
  if (target) {
    config.extra_ca_pem = target->extra_ca_pem;
  }
  auto built = HttpClient::create(config);
  if (!built) built = local_tls::shared_https_client();
  const HttpClient client = std::move(*built);
  const auto pause = target ? target->pause : std::chrono::milliseconds(std::chrono::seconds(30));
  while (generation == g_generation.load()) {
    bool reachable = false;
    HttpClientRequest probe("HEAD", target ? target->url : providers::maker_api_base());
    probe.timeout = kProbeTimeout;
    // Any answer, an error status included, shows the cloud can be reached.
    if (auto response = co_await client.send(std::move(probe)); response) reachable = true;
    if (generation != g_generation.load()) break;
    g_network_reachable.store(reachable, std::memory_order_relaxed);
    co_await sleep_for(pause);
  }
}

}  // namespace

bool is_network_reachable() { return g_network_reachable.load(std::memory_order_relaxed); }

void spawn_net_task_once() {
  std::lock_guard lock(g_slot_mutex);
  if (g_probe_task && !g_probe_task->finished()) return;
  g_probe_task = spawn_with_handle(Runtime::global().executor(), network_probe_task(g_test_target, g_generation.load()),
                                   "network probe");
}

void register_network_probe() {
  set_network_probe(NetworkProbe{.ensure_running = spawn_net_task_once, .reachable = is_network_reachable});
}

void set_network_probe_target_for_testing(NetworkProbeTarget target) {
  reset_network_probe_for_testing();
  std::lock_guard lock(g_slot_mutex);
  g_test_target = std::move(target);
}

void reset_network_probe_for_testing() {
  {
    std::lock_guard lock(g_slot_mutex);
    ++g_generation;
    g_probe_task.reset();
    g_test_target.reset();
  }
  g_network_reachable.store(true, std::memory_order_relaxed);
}

}  // namespace tavrin::models::routing
