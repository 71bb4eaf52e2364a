// The messaging-channel conversation workers as the desktop shell sees them: their stop at exit. The
// channel supervisor and its adapters are not built yet, so nothing runs and the stop ends at once.
#pragma once

#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::channels {

// Stops the channel supervisor and every channel adapter and waits for them; their failures are
// logged here ("[channels] supervisor cleanup failed: ", "[channels] adapter cleanup failed: ").
Task<void> shutdown_channel_conversations(platform::framework::AppHandle app);

}  // namespace tavrin::channels
