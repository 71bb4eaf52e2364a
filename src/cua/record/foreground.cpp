#include "cua/record/foreground.hpp"

namespace tavrin::cua::record {

Task<void> track_foreground_app(SharedFlag stop, std::shared_ptr<ForegroundSlot> slot, ForegroundProbe probe,
                                std::chrono::milliseconds period) {
  while (!stop->load()) {
    auto asking = [probe] { return probe(); };
    std::optional<ForegroundApp> front = co_await run_blocking(std::move(asking));
    if (front) slot->put(std::move(*front));
    co_await sleep_for(period);
  }
}

}  // namespace tavrin::cua::record
