#include "cua/replay_queue.hpp"

#include "platform/account_context.hpp"

namespace tavrin::cua {

InProcessReplayQueue& in_process_replay_queue() {
  static InProcessReplayQueue queue;
  return queue;
}

bool cancel_in_process_replay(std::uint64_t run_id) {
  auto account = platform::current_account_id();
  if (!account) return false;
  auto profile = platform::profile_dir_for_user(*account);
  if (!profile) return false;
  InProcessReplayQueue& queue = in_process_replay_queue();
  std::lock_guard lock(queue.mutex);
  for (const InProcessReplayRun& run : queue.runs) {
    if (run.profile == *profile && run.run_id == run_id && run.status == "running") {
      run.cancel.cancel();
      return true;
    }
  }
  return false;
}

}  // namespace tavrin::cua
