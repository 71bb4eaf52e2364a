// A chat message sent from the interface, run as one agent turn of its chat thread: the thread's single run
// slot, the run's diagnostics record, the thread's approval mode as the turn's action approval settings, the
// working folder and routing choice, and the turn's chunks streamed back on the caller's channel while it
// runs. The command answers when the turn is over.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "codex/chat_turn.hpp"
#include "codex/turn/chunk_sink.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "platform/framework/interface_channel.hpp"

namespace tavrin::codex {

struct CodexRuntimeState;

struct ChatMessageArguments {
  // Handed to the turn unchanged.
  nlohmann::json messages = nullptr;
  std::optional<std::string> thread_id = {};
  // The routing choice {kind, providerId, modelId, strategyId, reasoningEffort}; null: none.
  nlohmann::json model = nullptr;
  std::optional<std::string> workspace_path = {};
};

struct ChatMessageServices {
  // Null: "the Codex runtime is unavailable".
  std::shared_ptr<CodexRuntimeState> runtime;
  // Starts the routing server; empty: nothing to start.
  std::function<Task<Status>()> ensure_routing_server;
  // The app database, or why there is none (the message then fails with that text).
  Result<database::app::AppDatabase> database = database::app::app_database_not_open();
  // The turn's services for the runtime; empty: the runtime state's own connection and mapping.
  std::function<ChatTurnServices(std::shared_ptr<CodexRuntimeState>)> turn_services;
  // What the turn recalls from memory; none: no recall (memory is not running).
  std::optional<MemoryRecallSources> memory;
};

// Posts each chunk on the interface channel; a chunk that cannot be posted is dropped.
class InterfaceChannelChunkSink final : public turn::RunChunkSink {
 public:
  explicit InterfaceChannelChunkSink(std::optional<platform::framework::InterfaceChannel> channel)
      : channel_(std::move(channel)) {}
  void push_chunk(turn::UiChunk chunk) override;
  void turn_started(std::string /*turn_id*/) override {}

 private:
  std::optional<platform::framework::InterfaceChannel> channel_;
};

// The body of send_message. Failures before the run's diagnostics record opened are plain sentences;
// later ones are the rendered diagnostics with the failure inside. The run slot and the diagnostics
// record are released (diagnostics first) on every way out, a dropped task included.
[[nodiscard]] Task<Status> send_chat_message(ChatMessageServices services, ChatMessageArguments args,
                                             turn::RunChunkSink& on_chunk);

}  // namespace tavrin::codex
