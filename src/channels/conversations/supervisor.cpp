#include "channels/conversations/supervisor.hpp"

namespace tavrin::channels {

Task<void> shutdown_channel_conversations(platform::framework::AppHandle /*app*/) { co_return; }

}  // namespace tavrin::channels
