// A scheduled task's agent prompt run with nobody present: one chat turn in unattended mode, bounded by
// the scheduled deadline, its streamed output gathered into a transcript, then delivered into a chat of
// the app ("new_chat") or to the user's Telegram home chat ("telegram"). Every failure on the way is the
// result's failure text; nothing is raised to the caller.
//
//   UnattendedServices services = ...;               // the chat turn, the task reader, Telegram, ...
//   UnattendedRunResult result = co_await run_unattended_turn(std::nullopt, task, db, "Morning brief",
//                                                             token, /*away=*/false, services);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "codex/run.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"

namespace tavrin::codex {

struct CodexRuntimeState;
namespace turn {
class RunDiagnosticsHandle;
}

// The parts of a scheduled task the run reads.
struct ScheduledTask {
  std::string id;
  std::string prompt;
  std::string delivery;  // "new_chat" or "telegram"
  std::optional<std::string> agent_id = {};
};

struct UnattendedRunResult {
  // The chat that received the delivery; only after it was stored.
  std::optional<std::string> thread_id = {};
  std::optional<std::string> failure = {};
  // The task no longer existed after the run: nothing was delivered.
  bool task_gone = false;
};

// The streamed output of an unattended run as the interface's message parts, in order, with the last
// error an "error" chunk reported. The turn id goes to the run's diagnostics when it has them.
class UnattendedTranscriptSink final : public turn::RunChunkSink {
 public:
  explicit UnattendedTranscriptSink(const turn::RunDiagnosticsHandle* diagnostics);
  ~UnattendedTranscriptSink() override;
  void push_chunk(turn::UiChunk chunk) override;
  void turn_started(std::string turn_id) override;
  // Folds one chunk in its JSON text form; text that is not JSON, or a chunk without a text "type", is
  // ignored, as are chunk types the stored message does not keep.
  void push_chunk_json(std::string_view bytes);

  // Step starts, text and reasoning that received text, tool calls with their input and outcome, and
  // tool-io, usage, artifacts and turn-diff records.
  nlohmann::json parts() const;
  std::optional<std::string> last_error() const;

 private:
  struct Transcript;
  const turn::RunDiagnosticsHandle* diagnostics_;
  mutable std::mutex mutex_;
  std::unique_ptr<Transcript> transcript_;  // guarded by mutex_
};

// What the chat turn of an unattended run is asked to do.
struct UnattendedTurnRequest {
  // The chat thread, when the run has one (a Telegram run without an existing thread has none).
  std::optional<std::string> thread_id;
  // The thread id, else "sched-" and the task id: the key of the run in the runs registry.
  std::string run_key;
  std::filesystem::path workspace;
  // The turn's input is one user message with this content.
  std::string prompt;
  std::optional<std::string> routing_target;
  // Whether the turn waits until the user is idle before using the computer (the task runs "away").
  bool require_idle = false;
};

struct ChatTurnRequest;
// The chat turn driver's request for it: the prompt as the one user message in the run key's managed
// workspace, unattended, with computer use, waiting for an idle user when the task runs away.
ChatTurnRequest unattended_chat_turn_request(const UnattendedTurnRequest& request);

struct TelegramHomeTarget {
  std::string bot_token;
  std::string chat_id;
};

// Where the run reaches the rest of the program; the program's own are given by the desktop start-up,
// tests give fakes.
struct UnattendedServices {
  // The runtime's shared state; none: "the Codex runtime is unavailable".
  std::shared_ptr<CodexRuntimeState> runtime;
  // The chat turn in unattended mode (the chat turn driver), pushing its chunks into `sink`, reading the
  // run's stop flag through `guard`.
  std::function<Task<TurnResult>(UnattendedTurnRequest request, std::shared_ptr<turn::RunChunkSink> sink,
                                 std::shared_ptr<ThreadRunGuard> guard)>
      run_turn;
  // Stops an unresponsive runtime after an overrun wind-down.
  RuntimeStop stop_runtime;
  // The app database of the account (the executor's handle may belong to it already).
  std::function<Task<Result<database::app::AppDatabase>>()> open_database;
  // The configured default routing target, if any.
  std::function<Task<std::optional<std::string>>()> default_target;
  // The task as stored now; none when it was deleted.
  std::function<Task<Result<std::optional<ScheduledTask>>>(std::string task_id)> read_task;
  std::function<Task<std::optional<TelegramHomeTarget>>()> telegram_target;
  std::function<Task<Status>(TelegramHomeTarget target, std::string text)> send_telegram;
  // The run key's working folder.
  std::function<Result<std::filesystem::path>(const std::string& run_key)> resolve_workspace;
  // Once the run is delivered: lets the runtime unload the run key's agent thread, whose MCP server
  // processes would otherwise stay until the program exits, one set per run. Empty: nothing is released.
  std::function<Task<void>(std::string run_key)> release_thread;
  TurnDeadlineTimings timings = {};
};

// The program's own: the chat turn driver on the runtime's connection (unattended, the prompt as the one
// user message, the run's managed workspace), the task as stored, the app database given. The Telegram
// members are the channels' (install_unattended_telegram), the default target the provider settings'.
UnattendedServices program_unattended_services(std::shared_ptr<CodexRuntimeState> runtime,
                                               std::function<Task<Status>()> ensure_routing_server,
                                               database::app::AppDatabase db);

[[nodiscard]] Task<UnattendedRunResult> run_unattended_turn(std::optional<std::string> existing_thread,
                                                            ScheduledTask task, database::app::AppDatabase db,
                                                            std::string title, CancelToken cancel, bool away,
                                                            UnattendedServices services);

// 9 characters drawn uniformly from "0123456789abcdefghijklmnopqrstuvwxyz"; fails when the random source does.
[[nodiscard]] Result<std::string> random_task_id();
// The stored task, read from the scheduled_tasks table; none when absent.
[[nodiscard]] Task<Result<std::optional<ScheduledTask>>> get_scheduled_task(database::app::AppDatabase db,
                                                                            std::string task_id);

}  // namespace tavrin::codex
