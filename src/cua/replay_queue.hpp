// The workflow replays queued or running inside the desktop process, and stopping one by its run id.
// Each run belongs to the profile that started it, so a stop from one account never reaches a replay of
// another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.hpp"

namespace tavrin::cua {

struct InProcessReplayRun {
  std::filesystem::path profile;  // the owning account's profile folder
  std::uint64_t run_id = 0;
  std::string status;  // "running" while it runs
  CancelToken cancel;  // ends the run
};

struct InProcessReplayQueue {
  std::mutex mutex;
  std::vector<InProcessReplayRun> runs;  // guarded by mutex, in queue order
};
InProcessReplayQueue& in_process_replay_queue();

// Cancels the first run of the signed-in profile with that id whose status is "running"; false when
// there is none (or no signed-in profile).
bool cancel_in_process_replay(std::uint64_t run_id);

}  // namespace tavrin::cua
