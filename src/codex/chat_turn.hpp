// One chat message carried from the stored chat to a finished agent turn: the routing server and the
// runtime connection, the developer instructions, the chat's agent thread resumed (and brought to the
// wanted settings) or started, the chat projected into the turn's input with the current-time line and a
// memory recall block, the turn itself, one recovery from a provider that refuses a resumed thread's
// history, and afterwards the memory record and the turn's artifacts.
//
//   ChatTurnServices services = ...;                       // the program's, or a test's
//   Result<ThreadRunGuard> run = begin_thread_run(state->runs, thread_id);
//   Task<ChatTurnResult> turn = run_chat_turn(std::move(request), services, sink, *run, now_seconds, nullptr);
//   ChatTurnResult outcome = co_await std::move(turn);    // an error text: nothing final was pushed
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codex/computer_use.hpp"
#include "codex/instructions.hpp"
#include "codex/memory.hpp"
#include "codex/run.hpp"
#include "codex/thread.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database::app {
class AppDatabase;
}

namespace tavrin::codex {

class AppServerClient;
struct CodexRuntimeState;
class FeatureBrokenAlerts;

// The driver's long waits; the program uses the defaults, tests shorten them.
struct ChatTurnTimings {
  // For "thread/settings/updated" after a settings update of a resumed thread.
  std::chrono::milliseconds settings_confirmation = std::chrono::seconds(10);
  // For reading a refused thread's history and starting its replacement.
  std::chrono::milliseconds refused_thread_restore = std::chrono::seconds(30);
};

// Passed to the turn unchanged.
struct ChatTurnOptions {
  bool computer_use = false;
  bool require_idle = false;
};

struct ChatTurnRequest {
  // Absent: no recall and no memory record.
  std::optional<MemoryRecallSources> memory = {};
  std::string thread_id = {};
  // The chat's messages as stored ({role, content}), the new user message included.
  nlohmann::json messages = nullptr;
  CodexThreadSettings settings = {};
  // True: nobody answers prompts (the unattended notice goes first). Dynamic tools are offered unless
  // this is false.
  std::optional<bool> unattended = {};
  // Replaces the last user message as the memory query and the memory record's user side, and seeds a
  // refused thread's replacement from the chat itself.
  std::optional<std::string> recall_text = {};
  std::optional<SkillReference> skill = {};
  ChatTurnOptions options = {};
};

// What a messaging channel's turn execution adds to a chat turn.
class ChatThreadObserver : public turn::ChannelTurnObserver {
 public:
  // The thread the turn is about to run on; answers whether the turn sends the whole chat history.
  virtual Task<Result<bool>> on_thread_ready(std::shared_ptr<AppServerClient> client, ResolvedThread thread) = 0;
  // The chat moved to a fresh thread after its old one's history was refused.
  virtual Task<Status> on_thread_replaced(std::shared_ptr<AppServerClient> client, ResolvedThread thread) = 0;
};

// What the driver reaches outside itself.
struct ChatTurnServices {
  // Starts the routing server when the program has one; empty: nothing to start.
  std::function<Task<Status>()> ensure_routing_server;
  // The shared runtime connection.
  std::function<Task<Result<std::shared_ptr<AppServerClient>>>()> connect;
  // The chat's agent thread (`codex_threads`), and recording (or replacing) it at a time in seconds.
  std::function<Task<Result<std::optional<std::string>>>(std::string chat_thread_id)> read_mapping;
  std::function<Task<Status>(std::string chat_thread_id, std::string codex_thread_id, std::int64_t time)>
      record_mapping;
  // The stored Google tokens; empty: none stored.
  GoogleTokenSource google_tokens;
  // Empty: the policy of `computer_use` decides.
  std::function<bool()> computer_use_enabled;
  // The broker and the policy of computer use; none: computer use is off and no broker answers.
  std::shared_ptr<const ComputerUseAccess> computer_use;
  // The managed integration service's protected call; empty: rerod_call is refused as unavailable.
  turn::ProtectedActionRunner protected_actions;
  // The open approval and question requests the answer commands look up.
  std::shared_ptr<PendingApprovalRegistry> approvals;
  turn::TurnBrokerSession* broker = nullptr;
  // Where a broken runtime is told to the user; none: nobody is told.
  std::shared_ptr<FeatureBrokenAlerts> feature_alerts;
  ChatTurnTimings timings = {};
  // The time the turn tells the model.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

// The runtime state's connection and the mapping in `database`; the routing server is the caller's.
ChatTurnServices runtime_chat_turn_services(std::shared_ptr<CodexRuntimeState> state,
                                            std::function<Task<Status>()> ensure_routing_server,
                                            database::app::AppDatabase database);

using ChatTurnResult = Result<turn::TurnOutcome>;

// Once a chat is deleted: stops a turn of the chat still under way, giving it `deleted_turn_end_wait` to
// end, then lets the runtime unload the chat's agent thread (when it had one), so that the MCP server
// processes it started for that thread end instead of staying until the program exits. A turn that does
// not end in time is left to end (the deletion answers) and the thread is released once it has; a runtime that is not running has nothing loaded. A failure is
// only logged: the chat is gone either way.
[[nodiscard]] Task<void> release_deleted_chat_thread(std::shared_ptr<CodexRuntimeState> state,
                                                     std::string chat_thread_id,
                                                     std::optional<std::string> agent_thread_id);

// Runs the chat's turn on the registered run `run` (whose stop flag is read before each step that
// starts something). A run stopped before its turn began ends with status cancelled and one "finish"
// chunk; every outcome ends with "finish". An error text means no "finish" was pushed: the caller
// reports the failure. `sink` and `run` must outlive the call.
[[nodiscard]] Task<ChatTurnResult> run_chat_turn(ChatTurnRequest request, ChatTurnServices services,
                                                 turn::RunChunkSink& sink, const ThreadRunGuard& run,
                                                 std::int64_t start_time, ChatThreadObserver* observer);

// Whether a failed turn was the provider refusing the thread's history ("/error/code" of its error text
// is "invalid_request"), before anything visible was shown.
bool provider_refused_history(const turn::TurnOutcome& outcome, bool holding_ended);
// The history before the refused turn, as role/content messages; fails when the refused turn is missing
// or recorded more than the user's message.
[[nodiscard]] Result<std::vector<nlohmann::ordered_json>> refused_turn_history(
    const nlohmann::json& turns, const std::string& refused_turn_id);
// What the fresh thread is seeded with: with a recall text the chat's own messages, else the history and
// the chat's last user message.
nlohmann::json retry_messages(const std::vector<nlohmann::ordered_json>& history, const nlohmann::json& messages,
                              bool has_recall_text);

}  // namespace tavrin::codex
