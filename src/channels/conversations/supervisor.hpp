// The messaging-channel work as the desktop shell sees it at exit: the running adapter tasks (started by
// the channel supervisor, kept in RunningChannelAdapters with the application) and each conversation
// service's worker loop are cancelled and awaited, adapters first. A running timeline export has been
// waited for by the exit before this runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::channels {

inline constexpr std::string_view kAdapterCleanupFailed = "[channels] adapter cleanup failed: ";
inline constexpr std::string_view kSupervisorCleanupFailed = "[channels] supervisor cleanup failed: ";
inline constexpr std::string_view kCleanupTimedOut = "timed out";

// One running channel adapter: the token that stops it and its task, which drops its adapter handle on
// the way out.
struct RunningAdapter {
  std::string name;
  CancelToken cancel;
  TaskHandle task;
};

// The process's running adapters, registered with the application at start-up.
class RunningChannelAdapters {
 public:
  using StopAll = std::function<Task<void>()>;

  Task<void> add(RunningAdapter adapter);
  // Empties the table.
  Task<std::vector<RunningAdapter>> take_all();
  // An owner that keeps its adapters in a table of its own (the channel supervisor) has them stopped and
  // awaited at exit, with the adapters of this table, before any worker loop.
  Task<void> add_stopper(StopAll stop_all);
  Task<std::vector<StopAll>> take_stoppers();

 private:
  AsyncMutexed<std::vector<RunningAdapter>> adapters_;
  AsyncMutexed<std::vector<StopAll>> stoppers_;
};

struct ConversationServiceOptions;

// The start-up's registrations: the (empty) table of conversation services, which the first caller of
// conversation_service fills, and the table of running adapters. Answers the names of the options left
// empty (kWorkerLoopSeam, kAttachmentCleanupSeam).
std::vector<std::string> register_channel_conversations(const platform::framework::AppHandle& app,
                                                        ConversationServiceOptions options);

// Cancels every adapter and awaits each (at most the exit wait each), then cancels every conversation
// service's shutdown token and awaits each worker loop the same way. A task that failed, was aborted or
// outlasted its wait is logged to standard error ("[channels] adapter cleanup failed: " and what failed; an
// adapter that outlasted it is named, with what becomes of a send it left); one that outlasted it is
// aborted and given the exit wait once more to unwind.
Task<void> shutdown_channel_conversations(platform::framework::AppHandle app);

}  // namespace tavrin::channels
