// The conversation service: the one shared object per profile's app database through which all
// messaging-channel work runs. Nothing at start-up creates it; the first caller of conversation_service
// starts it (repairing what an earlier launch left in flight: sends become 'unknown', preparations
// 'pending', orphaned attachment files go) and starts its worker loop as a task of its own. Every later
// caller gets the same object.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(auto service, co_await conversation_service(app));
//   service->wake.set();
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/conversations/transport.hpp"
#include "codex/memory.hpp"
#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "core/timing_overrides.hpp"
#include "database/app/db.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::channels {

// A value reached only under its own short lock, held for the few statements of `fn` and never while
// waiting for anything (no co_await inside `fn`).
template <class T>
class Locked {
 public:
  template <class F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard guard(mutex_);
    return std::forward<F>(fn)(value_);
  }
  T copy() const {
    std::lock_guard guard(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  mutable T value_{};
};

// Every interval of the workers and the exit, so that tests move them instead of waiting.
struct ConversationTimings {
  std::chrono::milliseconds scan_interval{500};
  std::chrono::milliseconds authorization_hold{30'000};
  // How long an attachment put back in the queue waits before it is due again (the back-off's step).
  std::chrono::milliseconds attachment_retry_step{10'000};
  std::chrono::milliseconds typing_interval{4'000};
  // Each wait of the exit cleanup (an adapter task, a worker loop).
  std::chrono::milliseconds exit_wait{10'000};
  // How long cancelling a running turn waits for its executor's stop handle, and how often it looks.
  std::chrono::milliseconds turn_handle_wait{2'000};
  std::chrono::milliseconds turn_handle_poll{25};
};

// Shortened by the program's timing overrides ("channel_scan_interval_ms", "channel_authorization_hold_ms",
// "channel_attachment_retry_ms", "channel_typing_interval_ms", "channel_exit_wait_ms").
ConversationTimings conversation_timings(const TimingOverrides& overrides);
bool is_conversation_timing(std::string_view member);

inline constexpr int kExecutionPermits = 4;
inline constexpr std::string_view kStorageCleanupNotice =
    "Attachment storage needs cleanup. Close apps that may be using unfinished downloads, then choose Retry "
    "cleanup in Messaging.";

struct ChangeCounter {
  std::uint64_t count = 0;
  bool caught_up = false;  // set only by the delivery pump
};

struct ExecutionBackoff {
  MonotonicTime first_deferred{};
  std::uint32_t deferrals = 0;
  MonotonicTime next_attempt{};
};

// The latest streamed draft of a conversation's running reply. Its message keeps the key order it was
// streamed in, so that a view shows the same document the draft event carried.
struct ChannelTurnDraft {
  std::string conversation_id;
  std::string turn_id;
  std::int64_t turn_seq = 0;
  std::string assistant_message_id;
  std::string runtime_generation;
  std::uint64_t draft_revision = 0;
  nlohmann::ordered_json message;
};

class ConversationService;
using SharedConversationService = std::shared_ptr<ConversationService>;

// What the service takes from its neighbours. The production record is registered at start-up
// (ConversationServices); tests build their own.
struct ConversationServiceOptions {
  ConversationTimings timings{};
  std::shared_ptr<const Clock> clock = shared_real_clock();
  // The worker loop, started as a task of its own once the service is up; it must end when the service's
  // shutdown token is cancelled. Empty: no loop runs (and nothing is worked off).
  std::function<Task<void>(SharedConversationService)> supervise_workers{};
  // Removes stored attachment files no record references. Empty: nothing to remove. It runs while the
  // service table is locked, so it must not ask for conversation_service itself.
  std::function<Task<Status>(SharedConversationService)> cleanup_attachment_storage{};
  // Where the profile's app database is and its open handle (empty: app_database_path, app_database_of).
  std::function<Result<std::filesystem::path>()> database_path{};
  std::function<Result<database::app::AppDatabase>(const platform::framework::AppHandle&)> database{};
  // The profile's long-term memory, which a channel turn recalls from and records into like a desktop
  // chat does. Empty, or none while memory is not running: turns run without it.
  std::function<std::optional<codex::MemoryRecallSources>(const platform::framework::AppHandle&)> memory_recall{};
};

class ConversationService {
 public:
  ConversationService(database::app::AppDatabase database, platform::framework::AppHandle app, std::string launch_id,
                      ConversationTimings timings, std::shared_ptr<const Clock> clock);
  ConversationService(const ConversationService&) = delete;
  ConversationService& operator=(const ConversationService&) = delete;

  // Constant after construction; read without a lock.
  const database::app::AppDatabase database;
  // The application's runtime, on which the service's own tasks run.
  const Executor executor;
  const std::string launch_id;  // a version-4 UUID, written into every claimed send and preparation
  const CancelToken shutdown;   // cancelled by the exit cleanup; the worker loop ends on it
  const ConversationTimings timings;
  const std::shared_ptr<const Clock> clock;
  const std::shared_ptr<AsyncSemaphore> execution_permits = std::make_shared<AsyncSemaphore>(kExecutionPermits);
  // Keeps one notification given while nobody waits; the worker loop waits on it.
  const AsyncEvent wake;

  // Each member below has its own lock, held for one read or update, never across a wait and never
  // together with another.
  // registration key -> registration
  Locked<std::unordered_map<std::string, std::shared_ptr<AdapterRegistration>>> adapter_registry;
  // registration key -> limit; kept after the adapter leaves
  Locked<std::unordered_map<std::string, MessageLimit>> message_limits;
  // conversation id -> refusal text / hold until
  Locked<std::unordered_map<std::string, std::string>> authorization_refusals;
  Locked<std::unordered_map<std::string, MonotonicTime>> authorization_holds;
  Locked<std::unordered_map<std::string, ChangeCounter>> change_counters;
  // turn id -> token of the running turn
  Locked<std::unordered_map<std::string, CancelToken>> turn_cancellations;
  // media job -> token of the running discovery or preparation
  Locked<std::unordered_map<std::string, CancelToken>> preparation_cancellations;
  // conversation id -> draft of the reply being streamed
  Locked<std::unordered_map<std::string, ChannelTurnDraft>> turn_drafts;
  // delivery id -> when its last confirmation began
  Locked<std::unordered_map<std::string, MonotonicTime>> confirmation_attempts;
  Locked<std::unordered_map<std::string, ExecutionBackoff>> execution_backoff;
  // While set, no media work starts and waiting media fails with it.
  Locked<std::optional<std::string>> attachment_storage_problem;
  // The worker loop's task; empty once the exit cleanup took it.
  Locked<TaskHandle> supervisor_task;

  std::int64_t now_millis() const;
  // The application, for its events; none once it is gone. Held weakly: the application keeps the
  // service table, so a strong reference would keep both alive for ever.
  std::optional<platform::framework::AppHandle> app() const;

 private:
  const std::weak_ptr<platform::framework::detail::AppCore> app_;
};

// The process's services, one per app database path, behind one asynchronous lock held for a whole
// look-up-or-start. Registered with the application at start-up, empty; entries are never removed.
class ConversationServices {
 public:
  explicit ConversationServices(ConversationServiceOptions options);

  const ConversationServiceOptions& options() const { return options_; }
  [[nodiscard]] Task<Result<SharedConversationService>> get_or_start(platform::framework::AppHandle app);
  // A copy of the list; the table keeps them.
  Task<std::vector<SharedConversationService>> services();

 private:
  // Constant after construction.
  const ConversationServiceOptions options_;
  AsyncMutexed<std::map<std::filesystem::path, SharedConversationService>> services_;
};

// The names the start-up gives the options left empty.
inline constexpr std::string_view kWorkerLoopSeam = "the channel conversation worker loop";
inline constexpr std::string_view kAttachmentCleanupSeam = "the channel attachment storage cleanup at service start";

// The current profile's service, started on first use. Fails with the path's or the database's own
// error, or "app sqlite call: ..." when a recovery failed (the next call starts over).
[[nodiscard]] Task<Result<SharedConversationService>> conversation_service(platform::framework::AppHandle app);

}  // namespace tavrin::channels
