// One agent turn on the runtime: `turn/start`, then the thread's events until the turn's terminal
// notification, with approvals, questions and protected tool calls answered on the way and every
// notification turned into interface chunks.
//
//   TurnContext context{.run_key = thread_id, .approvals = &state->pending_approvals, .client = client, .run = &run};
//   auto outcome = co_await start_and_follow_turn(context, {codex_thread_id, model}, std::move(input), sink, 0);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codex/turn/chunk_sink.hpp"
#include "codex/turn/items.hpp"
#include "codex/turn/protected_tools.hpp"
#include "codex/turn/turn_start.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {
class AppServerClient;
class AppServerEventReceiver;
struct PendingApprovalRegistry;
}  // namespace tavrin::codex

namespace tavrin::codex::turn {

using codex::PendingApprovalRegistry;
struct ProtectedTurnContext;

// The run the turn belongs to, as the chat run keeps it.
class TurnRun {
 public:
  virtual ~TurnRun() = default;
  // Under the run's status lock: records the active turn and the client it runs on; answers whether a
  // stop was requested before the turn was known.
  virtual bool activate_turn(const std::string& thread_id, const std::string& turn_id,
                             std::shared_ptr<AppServerClient> client) = 0;
  // The token that stopping the run cancels.
  virtual CancelToken cancel_token() const = 0;
  // Stops the run as the stop command does: marked stopping, cancelled, its active turn interrupted.
  virtual Task<Status> interrupt() = 0;
};

// What a messaging channel's turn execution watches of the turn.
class ChannelTurnObserver {
 public:
  virtual ~ChannelTurnObserver() = default;
  // An answer stops the turn before it starts.
  virtual Task<std::optional<std::string>> on_input_dispatch(const std::string& thread_id,
                                                             const std::vector<InputItem>& input,
                                                             std::uint8_t flag) = 0;
  virtual void turn_start_failed(const std::string& error) = 0;
  // An answer interrupts the run.
  virtual Task<std::optional<std::string>> on_turn_started(const std::string& turn_id) = 0;
  // An answer fails the turn and interrupts it.
  virtual Task<std::optional<std::string>> on_notification(const std::string& method,
                                                                const nlohmann::json& params) = 0;
};

// The run's computer-use broker session.
class TurnBrokerSession {
 public:
  virtual ~TurnBrokerSession() = default;
  // Opens the session of the runtime thread; answers whether the broker confirmed it. A failure ends the
  // turn only when idle was required.
  virtual Task<Result<bool>> open(const std::string& session_id, bool computer_use, bool require_idle) = 0;
  // Ends the session without waiting.
  virtual void close() = 0;
  // The broker's answer to `__tavrin.desktop_denial` for the session, or its error text.
  virtual Task<Result<nlohmann::json>> desktop_denial(const std::string& session_id) = 0;
};

struct TurnContext {
  std::optional<std::string> reasoning_effort;
  ChannelTurnObserver* observer = nullptr;
  std::string extra_instructions;
  std::string run_key;
  PendingApprovalRegistry* approvals = nullptr;
  std::shared_ptr<AppServerClient> client;
  TurnRun* run = nullptr;
  // Absent for an interactive run; for an unattended one, whether it accepts every tool of our own server.
  std::optional<bool> unattended;
  bool rerod_available = false;
  bool computer_use = false;
  bool require_idle = false;
  TurnBrokerSession* broker = nullptr;
  // (feature, title, body): the throttled "feature broken" alert.
  std::function<void(std::string_view, std::string_view, std::string_view)> report_feature_broken;
  // The managed integration service's protected call; empty: rerod_call is refused as unavailable.
  ProtectedActionRunner protected_actions;
};

struct RuntimeThread {
  std::string id;
  std::string model;
};

// What one turn hands back. A cancelled outcome (the run stopped before its turn began) has every other
// member empty.
struct TurnOutcome {
  std::string text = {};
  std::string turn_id = {};  // empty: none
  std::optional<std::string> failure = {};
  std::optional<UiChunk> diff = {};
  TurnStatus status = TurnStatus::unknown;
};

struct TurnLoopResult {
  std::string text;
  std::optional<std::string> failure;
  std::optional<UiChunk> diff;
  TurnStatus status = TurnStatus::unknown;
};

// Asks the runtime to stop one turn: "could not interrupt the turn: <error>" on failure.
[[nodiscard]] Task<Status> send_turn_interrupt(AppServerClient& client, std::string thread_id, std::string turn_id);

// An error text means the turn never started.
[[nodiscard]] Task<Result<TurnOutcome>> start_and_follow_turn(TurnContext& context,
                                                                                  RuntimeThread thread,
                                                                                  std::vector<InputItem> input,
                                                                                  RunChunkSink& sink,
                                                                                  std::uint8_t observer_flag);

// The inner loop of a started turn.
[[nodiscard]] Task<TurnLoopResult> follow_turn_events(TurnContext& context, std::string thread_id,
                                                      std::string turn_id, AppServerEventReceiver events,
                                                      RunChunkSink& sink,
                                                      std::shared_ptr<ProtectedTurnContext> protected_context);

}  // namespace tavrin::codex::turn
