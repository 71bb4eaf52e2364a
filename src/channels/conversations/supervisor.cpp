#include "channels/conversations/supervisor.hpp"

namespace tavrin::channels {

Task<void> RunningChannelAdapters::add(RunningAdapter adapter) {
  auto adapters = co_await adapters_.lock();
  adapters->push_back(std::move(adapter));
}

Task<std::vector<RunningAdapter>> RunningChannelAdapters::take_all() {
  auto adapters = co_await adapters_.lock();
  co_return std::exchange(*adapters, {});
}

Task<void> shutdown_channel_conversations(platform::framework::AppHandle /*app*/) { co_return; }

}  // namespace tavrin::channels
