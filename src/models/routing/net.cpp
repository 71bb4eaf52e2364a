#include "models/routing/net.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "local_tls/local_tls.hpp"
#include "models/providers/registry.hpp"

namespace tavrin::models::routing {
namespace {

struct ProbeState {
  explicit ProbeState(NetworkProbeTarget probe_target) : target(std::move(probe_target)) {}
  // The last copy of the probe gone: its task stops at its next await.
  ~ProbeState() {
    std::lock_guard lock(mutex);
    if (task) task->abort();
  }

  const NetworkProbeTarget target;
  std::atomic<bool> reachable{true};
  std::mutex mutex;
  std::optional<TaskHandle> task;  // guarded by mutex
};

// Whether `probe` got any answer, an error status included, before the target's time limit ran out.
Task<bool> answered_in_time(const HttpClient* client, HttpClientRequest probe, const NetworkProbeTarget* target) {
  using namespace boost::asio::experimental::awaitable_operators;
  Task<Result<HttpClientResponse>> sending = client->send(std::move(probe));
  Task<void> limit = target->timeout_wait(target->timeout);
  auto raced = co_await (std::move(sending) || std::move(limit));
  co_return raced.index() == 0 && std::get<0>(raced).has_value();
}

// Holds the state only weakly between cycles, so that dropping the probe ends the task.
Task<void> network_probe_task(std::weak_ptr<ProbeState> weak, NetworkProbeTarget target) {
  HttpClientConfig config = local_tls::https_client_preset();
  config.proxy = ProxyMode::system;
  config.extra_ca_pem = target.extra_ca_pem;
  config.environment = read_http_environment(target.ca_files);
  auto built = HttpClient::create(config);
  if (!built) built = local_tls::shared_https_client(target.ca_files);
  const HttpClient client = std::move(*built);
  for (;;) {
    bool reachable = false;
    // An unconfigured cloud is never reachable, and nothing is sent to find that out.
    Result<std::string> url = target.url.empty() ? providers::maker_api_base() : Result<std::string>(target.url);
    if (url) {
      HttpClientRequest probe("HEAD", std::move(*url));
      probe.timeout = target.timeout;
      // Any answer, an error status included, shows the cloud can be reached.
      Task<bool> answered = on_own_strand_when_bare(answered_in_time(&client, std::move(probe), &target));
      reachable = co_await std::move(answered);
    }
    {
      const std::shared_ptr<ProbeState> state = weak.lock();
      if (!state) co_return;
      state->reachable.store(reachable, std::memory_order_relaxed);
    }
    co_await sleep_for(target.pause);
  }
}

}  // namespace

NetworkProbe make_network_probe(NetworkProbeTarget target) {
  auto state = std::make_shared<ProbeState>(std::move(target));
  return NetworkProbe{
      .ensure_running =
          [state] {
            std::lock_guard lock(state->mutex);
            if (state->task && !state->task->finished()) return;
            state->task = spawn_with_handle(state->target.executor, network_probe_task(state, state->target),
                                            "network probe");
          },
      .reachable = [state] { return state->reachable.load(std::memory_order_relaxed); },
  };
}

void start_network_probe(RouteServices& services, const Executor& executor) {
  const NetworkProbe probe = services.keep_network_probe(
      [&executor, &services] {
        return make_network_probe(
            {.url = {}, .extra_ca_pem = {}, .ca_files = services.ca_files(), .executor = executor});
      });
  if (probe.ensure_running) probe.ensure_running();
}

}  // namespace tavrin::models::routing
