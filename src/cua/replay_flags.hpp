// Whether a replay of this process holds the desktop, and the request that it stop (the tray's, a
// command's, a run's cancellation). One per process that replays, in its CuaServices; the desktop keeps
// its own with the application too, for the tray and the commands.
#pragma once

#include <atomic>

namespace tavrin::cua {

struct ReplayFlags {
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
};

}  // namespace tavrin::cua
