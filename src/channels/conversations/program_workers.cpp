#include "channels/conversations/program_workers.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "channels/conversations/execution.hpp"
#include "channels/conversations/media.hpp"
#include "channels/conversations/worker_loop.hpp"
#include "channels/conversations/worker_step.hpp"
#include "chat/channel_attachments.hpp"
#include "codex/app_server/client.hpp"
#include "codex/app_server/launch.hpp"
#include "codex/state.hpp"
#include "database/app/db.hpp"
#include "models/routing/mod.hpp"

namespace tavrin::channels {
namespace {

std::shared_ptr<codex::CodexRuntimeState> runtime_of(const std::weak_ptr<ConversationService>& weak) {
  auto owner = weak.lock();
  auto app = owner ? owner->app() : std::nullopt;
  return app ? app->try_state<codex::CodexRuntimeState>() : nullptr;
}

ChannelTurnRuntime turn_runtime(const SharedConversationService& service) {
  auto state = std::make_shared<TurnStepState>();
  std::weak_ptr<ConversationService> weak = service;
  // The turn execution's services, with the pending completions this step keeps.
  auto services = [weak, state]() -> std::optional<ChannelTurnServices> {
    auto owner = weak.lock();
    if (!owner) return std::nullopt;
    ChannelTurnServices turn = channel_turn_services(owner);
    turn.remember_completion = [state](const std::string& turn_id, const ChannelTurnCompletion& completion) {
      state->pending_completions.with([&](auto& completions) { completions[turn_id] = completion; });
    };
    turn.forget_completion = [state](const std::string& turn_id) {
      state->pending_completions.with([&](auto& completions) { completions.erase(turn_id); });
    };
    return turn;
  };

  ChannelTurnRuntime runtime;
  runtime.state = state;
  runtime.available = [weak] { return runtime_of(weak) != nullptr; };
  runtime.check_cleanup = [weak](const std::string& generation) -> Result<bool> {
    auto codex = runtime_of(weak);
    if (!codex) return fail(std::string(kRuntimeMissingError));
    return codex::check_runtime_cleanup(*codex, generation);
  };
  runtime.stop_generation = [weak](std::string generation) -> Task<Status> {
    auto codex = runtime_of(weak);
    if (!codex) co_return fail(std::string(kRuntimeMissingError));
    Task<Status> stopping = codex::stop_runtime_generation(std::move(codex), std::move(generation));
    co_return co_await std::move(stopping);
  };
  runtime.ensure_runtime = [weak]() -> Task<Result<std::string>> {
    auto codex = runtime_of(weak);
    if (!codex) co_return fail(std::string(kRuntimeMissingError));
    Task<Result<std::shared_ptr<codex::AppServerClient>>> connecting = codex::codex_runtime_client(codex);
    auto client = co_await std::move(connecting);
    if (!client) co_return std::unexpected(std::move(client).error());
    co_return (*client)->generation();
  };
  runtime.execute_turn = [services](ChannelTurnRun run) -> Task<Status> {
    auto turn = services();
    if (!turn) co_return fail(std::string(kRuntimeMissingError));
    Task<Status> executing = execute_channel_turn(std::move(*turn), std::move(run));
    co_return co_await std::move(executing);
  };
  runtime.plan_reply = [services](const database::app::ChannelConversationRecord& conversation,
                                  std::string_view text) -> Result<std::vector<DeliveryIntent>> {
    auto turn = services();
    if (!turn) return fail(std::string(kRuntimeMissingError));
    return plan_reply_deliveries(*turn, conversation, text);
  };
  return runtime;
}

// What the preparation run asks of the store and of the app's on-device speech recognition.
chat::ChannelAttachmentServices preparation_services(const SharedConversationService& service) {
  const database::app::AppDatabase& db = service->database;
  std::weak_ptr<ConversationService> weak = service;
  chat::ChannelAttachmentServices services;
  services.turn_status = [db](std::string turn_id) -> Task<Result<std::optional<std::string>>> {
    auto read = [turn_id](database::Connection& c) -> Result<std::optional<std::string>> {
      auto turn = database::app::read_turn_by_id(c, turn_id);
      if (!turn) {
        if (turn.error().what() == "Query returned no rows") return std::optional<std::string>{};
        return std::unexpected(std::move(turn).error());
      }
      return std::optional<std::string>(turn->status);
    };
    co_return co_await db.call(std::move(read));
  };
  // The speech record and server are the app's own, reached through the service that owns this run.
  services.transcribe_prepared_audio = [weak](Bytes wav) -> Task<chat::PreparedTranscript> {
    models::routing::SharedRoutingState routing;
    if (auto owner = weak.lock()) {
      if (auto app = owner->app()) routing = app->try_state<models::routing::SharedRoutingState::element_type>();
    }
    if (!routing) co_return std::unexpected(chat::TranscriptionFailure::unavailable);
    Task<chat::PreparedTranscript> transcribing = chat::transcribe_channel_voice(std::move(wav), {.state = std::move(routing)});
    co_return co_await std::move(transcribing);
  };
  return services;
}

}  // namespace

std::function<Task<void>(SharedConversationService)> program_worker_loop() {
  return [](SharedConversationService service) -> Task<void> {
    ChannelTurnRuntime runtime = turn_runtime(service);
    const chat::ChannelAttachmentServices preparation = preparation_services(service);
    ConversationWorkerServices workers{
        .run_queued_channel_turn = [runtime](SharedConversationService owner,
                                             ChannelConversationRecord conversation) -> Task<Status> {
          Task<Status> step = run_queued_channel_turn(std::move(owner), runtime, std::move(conversation));
          co_return co_await std::move(step);
        },
        .prepare_channel_attachment = [preparation](SharedConversationService owner, std::shared_ptr<AdapterRegistration>,
                                                    std::string, std::string attachment_id) -> Task<void> {
          Task<void> preparing =
              prepare_channel_attachment(channel_media_services(std::move(owner), preparation), std::move(attachment_id));
          co_await std::move(preparing);
        },
        .discover_turn_attachments = [preparation](SharedConversationService owner, std::shared_ptr<AdapterRegistration>,
                                                   std::string conversation_id, DueDiscovery job) -> Task<void> {
          Task<void> discovering = discover_turn_attachments(channel_media_services(std::move(owner), preparation),
                                                             std::move(conversation_id), std::move(job.turn_id));
          co_await std::move(discovering);
        },
        .deliver = {},
    };
    Task<void> loop = supervise_conversation_workers(std::move(service), std::move(workers));
    co_await std::move(loop);
  };
}

}  // namespace tavrin::channels
