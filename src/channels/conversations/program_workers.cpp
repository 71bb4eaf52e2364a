#include "channels/conversations/program_workers.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "channels/conversations/execution.hpp"
#include "channels/conversations/transport.hpp"
#include "channels/conversations/worker_loop.hpp"
#include "channels/conversations/worker_step.hpp"
#include "codex/app_server/client.hpp"
#include "codex/app_server/launch.hpp"
#include "codex/state.hpp"

namespace tavrin::channels {
namespace {

ChannelTurnDraft draft_of(const nlohmann::ordered_json& draft) {
  return ChannelTurnDraft{.conversation_id = draft.value("conversationId", ""),
                          .turn_id = draft.value("turnId", ""),
                          .turn_seq = draft.value("turnSeq", std::int64_t{0}),
                          .assistant_message_id = draft.value("assistantMessageId", ""),
                          .runtime_generation = draft.value("runtimeGeneration", ""),
                          .draft_revision = draft.value("draftRevision", std::uint64_t{0}),
                          .message = draft.contains("message") ? nlohmann::json(draft["message"]) : nlohmann::json()};
}

// The turn execution's services over this service and the running agent runtime.
ChannelTurnServices turn_services(const SharedConversationService& service, const ProgramWorkerDeps& deps,
                                  std::shared_ptr<codex::CodexRuntimeState> runtime,
                                  const std::shared_ptr<TurnStepState>& state) {
  ChannelTurnServices services = runtime_channel_turn_services(service->database, std::move(runtime),
                                                               deps.ensure_routing_server);
  std::weak_ptr<ConversationService> weak = service;
  services.registered_format = [weak](const std::string& platform,
                                      const std::string& account_id) -> std::optional<MessageFormat> {
    auto owner = weak.lock();
    if (!owner) return std::nullopt;
    return owner->message_limits.with([&](const auto& limits) -> std::optional<MessageFormat> {
      auto found = limits.find(registration_key(platform, account_id));
      if (found == limits.end()) return std::nullopt;
      return MessageFormat{found->second.limit, found->second.unit};
    });
  };
  services.remember_completion = [state](const std::string& turn_id, const ChannelTurnCompletion& completion) {
    state->pending_completions.with([&](auto& completions) { completions[turn_id] = completion; });
  };
  services.forget_completion = [state](const std::string& turn_id) {
    state->pending_completions.with([&](auto& completions) { completions.erase(turn_id); });
  };
  services.store_draft = [weak](const std::string& conversation_id, const nlohmann::ordered_json& draft) {
    if (auto owner = weak.lock()) {
      owner->turn_drafts.with([&](auto& drafts) { drafts[conversation_id] = draft_of(draft); });
    }
  };
  services.forget_draft = [weak](const std::string& conversation_id) {
    if (auto owner = weak.lock()) owner->turn_drafts.with([&](auto& drafts) { drafts.erase(conversation_id); });
  };
  services.emit_draft = [weak](const nlohmann::ordered_json& draft) {
    auto owner = weak.lock();
    if (!owner) return;
    if (auto app = owner->app()) (void)app->emit(kConversationDraftEvent, draft);
  };
  services.stopping = [weak] {
    auto owner = weak.lock();
    return !owner || owner->shutdown.cancelled();
  };
  services.wake_workers = [weak] {
    if (auto owner = weak.lock()) owner->wake.set();
  };
  return services;
}

ChannelTurnRuntime turn_runtime(const SharedConversationService& service, const ProgramWorkerDeps& deps) {
  auto state = std::make_shared<TurnStepState>();
  ChannelTurnRuntime runtime;
  runtime.state = state;
  runtime.available = [deps] { return deps.runtime_state() != nullptr; };
  runtime.check_cleanup = [deps](const std::string& generation) -> Result<bool> {
    auto codex = deps.runtime_state();
    if (!codex) return fail(std::string(kRuntimeMissingError));
    return codex::check_runtime_cleanup(*codex, generation);
  };
  runtime.stop_generation = [deps](std::string generation) -> Task<Status> {
    auto codex = deps.runtime_state();
    if (!codex) co_return fail(std::string(kRuntimeMissingError));
    Task<Status> stopping = codex::stop_runtime_generation(std::move(codex), std::move(generation));
    co_return co_await std::move(stopping);
  };
  runtime.ensure_runtime = [deps]() -> Task<Result<std::string>> {
    auto codex = deps.runtime_state();
    if (!codex) co_return fail(std::string(kRuntimeMissingError));
    Task<Result<std::shared_ptr<codex::AppServerClient>>> connecting = codex::codex_runtime_client(codex);
    auto client = co_await std::move(connecting);
    if (!client) co_return std::unexpected(std::move(client).error());
    co_return (*client)->generation();
  };
  std::weak_ptr<ConversationService> weak = service;
  runtime.execute_turn = [weak, deps, state](ChannelTurnRun run) -> Task<Status> {
    auto owner = weak.lock();
    auto codex = deps.runtime_state();
    if (!owner || !codex) co_return fail(std::string(kRuntimeMissingError));
    Task<Status> executing = execute_channel_turn(turn_services(owner, deps, codex, state), std::move(run));
    co_return co_await std::move(executing);
  };
  runtime.plan_reply = [weak, deps, state](const database::app::ChannelConversationRecord& conversation,
                                           std::string_view text) -> Result<std::vector<DeliveryIntent>> {
    auto owner = weak.lock();
    if (!owner) return fail(std::string(kRuntimeMissingError));
    return plan_reply_deliveries(turn_services(owner, deps, deps.runtime_state(), state), conversation, text);
  };
  return runtime;
}

}  // namespace

std::function<Task<void>(SharedConversationService)> program_worker_loop(ProgramWorkerDeps deps) {
  return [deps](SharedConversationService service) -> Task<void> {
    ChannelTurnRuntime runtime = turn_runtime(service, deps);
    ConversationWorkerServices workers{
        .run_queued_channel_turn = [runtime](SharedConversationService owner,
                                             ChannelConversationRecord conversation) -> Task<Status> {
          Task<Status> step = run_queued_channel_turn(std::move(owner), runtime, std::move(conversation));
          co_return co_await std::move(step);
        },
        // The attachment work joins once it reaches the conversations' transports; until then attachments
        // wait as pending.
        .prepare_channel_attachment = {},
        .discover_turn_attachments = {},
        .deliver = {},
    };
    Task<void> loop = supervise_conversation_workers(std::move(service), std::move(workers));
    co_await std::move(loop);
  };
}

}  // namespace tavrin::channels
