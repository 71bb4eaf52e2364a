#include "models/routing/mod.hpp"

#include "models/routing/server.hpp"

namespace tavrin::models::routing {

SharedRoutingState new_routing_state(LocalLaunchOptions launch, std::shared_ptr<const RelayTimings> stream_timings,
                                     Executor executor, std::shared_ptr<providers::ProviderStore> providers,
                                     std::shared_ptr<RouteServices> services, std::shared_ptr<asr::SpeechState> speech) {
  auto state = std::make_shared<AsyncMutexed<RoutingState>>();
  auto routing = state->lock_blocking();
  routing->port = routing_port();
  routing->launch = std::move(launch);
  routing->stream_timings = std::move(stream_timings);
  routing->executor = std::move(executor);
  if (providers) routing->providers = std::move(providers);
  if (services) routing->services = std::move(services);
  if (speech) routing->speech = std::move(speech);
  return state;
}

bool slot_is_live(std::optional<ServerProcess>& slot) {
  if (!slot) return false;
  auto status = slot->try_wait();
  if (status && !*status) return true;
  slot.reset();
  return false;
}

}  // namespace tavrin::models::routing
