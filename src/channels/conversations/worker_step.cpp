#include "channels/conversations/worker_step.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "channels/conversations/events.hpp"
#include "channels/conversations/registration.hpp"
#include "channels/conversations/transport.hpp"
#include "channels/conversations/worker_loop.hpp"
#include "channels/store/attachments.hpp"
#include "core/task_handle.hpp"
#include "database/app/codex_threads.hpp"
#include "database/app/db.hpp"

namespace tavrin::channels {
namespace {

using database::Connection;
using database::app::ChannelConversationRecord;
using database::app::ChannelTurnRecord;

nlohmann::json outcome_message(const ChannelTurnRecord& turn, std::string_view outcome) {
  nlohmann::json message = nlohmann::json::object();
  message["id"] = turn.assistant_message_id;
  message["role"] = "assistant";
  message["parts"] = nlohmann::json::array();
  message["metadata"] = {{"channelOutcome", outcome}};
  return message;
}

Result<std::vector<DeliveryIntent>> plan_reply(const ChannelTurnRuntime& runtime,
                                               const ChannelConversationRecord& conversation, std::string_view text) {
  if (runtime.plan_reply) return runtime.plan_reply(conversation, text);
  TAVRIN_ASSIGN_OR_RETURN(MessageFormat format, channel_message_format(conversation.platform));
  TAVRIN_ASSIGN_OR_RETURN(auto chunks, split_channel_message(text, true, format.limit, format.unit));
  std::vector<DeliveryIntent> intents;
  for (auto& chunk : chunks) intents.push_back({.payload = std::move(chunk), .wire_id = std::nullopt});
  return intents;
}

Task<Status> save_completion(ConversationService& service, ChannelTurnCompletion completion) {
  completion.finished_at = service.now_millis();
  auto saved_work = [completion](Connection& c) { return complete_channel_turn(c, completion); };
  auto saved = co_await service.database.call(std::move(saved_work));
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return Status{};
}

// One more failure in the conversation's series; answers whether the series has expired.
bool note_start_failure(ConversationService& service, const std::string& conversation_id) {
  const auto now = service.clock->monotonic_now();
  return service.execution_backoff.with([&](auto& table) {
    std::optional<ExecutionBackoff> previous;
    if (auto found = table.find(conversation_id); found != table.end()) previous = found->second;
    ExecutionBackoff next = next_execution_backoff(previous, now);
    table[conversation_id] = next;
    return execution_backoff_expired(next, now);
  });
}

void forget_backoff(ConversationService& service, const std::string& conversation_id) {
  service.execution_backoff.with([&](auto& table) { table.erase(conversation_id); });
}
void forget_draft(ConversationService& service, const std::string& conversation_id) {
  service.turn_drafts.with([&](auto& drafts) { drafts.erase(conversation_id); });
}

Task<Status> handle_start_failure(ConversationService& service, const ChannelConversationRecord& conversation,
                                  std::string_view reply, const std::optional<ChannelTurnRecord>& queued) {
  if (!note_start_failure(service, conversation.id) || !queued) co_return Status{};
  auto fail_media = [turn = queued->id, text = std::string(reply)](Connection& c) { return fail_turn_media(c, turn, text); };
  auto failed = co_await service.database.call(std::move(fail_media));
  if (!failed) co_return failed;
  service.wake.set();
  co_return Status{};
}

// A turn left running by an earlier run: closed as interrupted, its agent thread forgotten so the next turn
// starts afresh.
Task<Status> close_interrupted(SharedConversationService service_ptr, const ChannelTurnRuntime& runtime,
                               const ChannelConversationRecord& conversation, const ChannelTurnRecord& turn) {
  ConversationService& service = *service_ptr;
  runtime.state->stop_failure_notes.with([&](auto& notes) { notes.erase(turn.id); });
  auto reply = plan_reply(runtime, conversation, kRuntimeStoppedReply);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  ChannelTurnCompletion completion{.turn_id = turn.id,
                                   .status = "interrupted",
                                   .error = std::string(kRuntimeStoppedError),
                                   .assistant_message = outcome_message(turn, "interrupted"),
                                   .reply_intents = std::move(*reply)};
  Status saved = co_await save_completion(service, std::move(completion));
  if (!saved) co_return saved;
  Status unmapped = co_await database::app::delete_codex_thread_mapping(service.database, conversation.thread_id);
  if (!unmapped) co_return unmapped;
  auto clear_seed = [id = conversation.id](Connection& c) { return clear_conversation_seed(c, id); };
  auto reset = co_await service.database.call(std::move(clear_seed));
  if (!reset) co_return reset;
  forget_draft(service, conversation.id);
  co_await emit_conversation_changed(service_ptr, conversation.id);
  co_return Status{};
}

Task<Status> settle_running_turn(SharedConversationService service_ptr, const ChannelTurnRuntime& runtime,
                                 const ChannelConversationRecord& conversation, const ChannelTurnRecord& turn) {
  ConversationService& service = *service_ptr;
  if (service.turn_cancellations.with([&](const auto& running) { return running.contains(turn.id); })) {
    co_return Status{};  // an executor of this run owns it
  }
  auto pending = runtime.state->pending_completions.with([&](const auto& completions) {
    auto found = completions.find(turn.id);
    return found == completions.end() ? std::nullopt : std::optional<ChannelTurnCompletion>(found->second);
  });
  if (pending) {
    Status saved = co_await save_completion(service, std::move(*pending));
    if (!saved) co_return saved;
    runtime.state->pending_completions.with([&](auto& completions) { completions.erase(turn.id); });
    forget_draft(service, conversation.id);
    co_await emit_conversation_changed(service_ptr, conversation.id);
    co_return Status{};
  }

  // Without a runtime generation nothing can be stopped or confirmed, so nothing proves the turn's runtime
  // is gone: it is left running (the user can still cancel it) rather than answered as interrupted.
  if (!turn.runtime_generation) co_return Status{};

  const std::string generation = *turn.runtime_generation;
  auto confirmed = runtime.check_cleanup(generation);
  if (!confirmed) co_return std::unexpected(std::move(confirmed).error());
  if (!*confirmed) {
    Status stopped = co_await runtime.stop_generation(generation);
    if (!stopped) {
      const bool first = runtime.state->stop_failure_notes.with([&](auto& notes) { return notes.insert(turn.id).second; });
      if (first) co_return stopped;
      co_return Status{};
    }
  }
  confirmed = runtime.check_cleanup(generation);
  if (!confirmed) co_return std::unexpected(std::move(confirmed).error());
  // Asked again by a later step; the start back-off belongs to queued turns and is left alone here.
  if (!*confirmed) co_return Status{};
  co_return co_await close_interrupted(service_ptr, runtime, conversation, turn);
}

Task<void> typing_loop(std::shared_ptr<ConversationService> service, std::shared_ptr<AdapterRegistration> registration,
                       std::string chat) {
  while (!registration->cancellation.cancelled()) {
    co_await registration->transport->show_typing(chat);
    co_await sleep_for(service->timings.typing_interval);
  }
}

Task<Status> record_start_failure(ConversationService& service, const ChannelTurnRuntime& runtime,
                                  const ChannelConversationRecord& conversation, const ChannelTurnRecord& turn,
                                  const Error& failure) {
  auto reply = plan_reply(runtime, conversation, kExecutionStartReply);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  ChannelTurnCompletion completion{.turn_id = turn.id,
                                   .status = "failed",
                                   .error = std::string(failure.what()),
                                   .assistant_message = outcome_message(turn, "failed"),
                                   .reply_intents = std::move(*reply)};
  auto& pending = runtime.state->pending_completions;
  pending.with([&](auto& completions) { completions[turn.id] = completion; });
  // A failed save keeps the pending record, which a later step saves.
  if (co_await save_completion(service, std::move(completion))) {
    pending.with([&](auto& completions) { completions.erase(turn.id); });
  }
  co_return Status{};
}

}  // namespace

ExecutionBackoff next_execution_backoff(const std::optional<ExecutionBackoff>& previous, MonotonicTime now) {
  ExecutionBackoff next;
  if (previous) {
    next.first_deferred = previous->first_deferred;
    next.deferrals = previous->deferrals == std::numeric_limits<std::uint32_t>::max() ? previous->deferrals
                                                                                        : previous->deferrals + 1;
  } else {
    next.first_deferred = now;
    next.deferrals = 1;
  }
  const std::int64_t seconds = next.deferrals >= 6 ? 60 : std::int64_t{1} << next.deferrals;
  next.next_attempt = now + std::chrono::seconds(seconds);
  return next;
}

bool execution_backoff_expired(const ExecutionBackoff& backoff, MonotonicTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - backoff.first_deferred).count() >= 900;
}

Task<Status> run_queued_channel_turn(std::shared_ptr<ConversationService> service_ptr, ChannelTurnRuntime runtime,
                                     ChannelConversationRecord conversation) {
  ConversationService& service = *service_ptr;
  auto& db = service.database;
  const std::string id = conversation.id;

  auto state_work = [id](Connection& c) { return queued_turn_media_state(c, id); };
  auto state = co_await db.call(std::move(state_work));
  if (!state) co_return std::unexpected(std::move(state).error());
  if (*state != TurnMediaState::Runnable && *state != TurnMediaState::Running) co_return Status{};

  auto unfinished = co_await database::app::list_unfinished_channel_turns(db);
  if (!unfinished) co_return std::unexpected(std::move(unfinished).error());
  std::optional<ChannelTurnRecord> running;
  std::optional<ChannelTurnRecord> queued;
  for (const auto& turn : *unfinished) {
    if (turn.conversation_id != id) continue;
    if (turn.status == "running" && !running) running = turn;
    if (turn.status == "queued" && (!queued || turn.seq < queued->seq)) queued = turn;
  }

  if (!runtime.available || !runtime.available()) {
    if (running) co_return fail(std::string(kRuntimeMissingError));
    Status handled = co_await handle_start_failure(service, conversation, kRuntimeMissingReply, queued);
    if (!handled) co_return handled;
    co_return fail(std::string(kRuntimeMissingError));
  }

  if (running) co_return co_await settle_running_turn(service_ptr, runtime, conversation, *running);

  std::shared_ptr<AdapterRegistration> registration = find_live_registration(service, conversation);
  if (!registration) co_return Status{};
  if (service.shutdown.cancelled()) co_return Status{};
  if (auto refusal = co_await check_conversation_authorization(service_ptr, conversation, registration)) {
    co_return fail(std::move(*refusal));
  }
  if (service.shutdown.cancelled() || registration->cancellation.cancelled()) co_return Status{};

  auto generation = co_await runtime.ensure_runtime();
  if (!generation) {
    Status handled = co_await handle_start_failure(service, conversation, kRuntimeStartReply, queued);
    if (!handled) co_return handled;
    co_return std::unexpected(std::move(generation).error());
  }
  forget_backoff(service, id);

  const std::int64_t now = service.now_millis();
  auto claimed_work = [id, launch = service.launch_id, gen = *generation, now](Connection& c) {
    return dispatch_next_channel_turn(c, id, launch, gen, now);
  };
  auto claimed = co_await db.call(std::move(claimed_work));
  if (!claimed) co_return std::unexpected(std::move(claimed).error());
  if (!*claimed) co_return Status{};
  ChannelTurnRecord turn = std::move(**claimed);

  // The turn's stop handle also fires when the service stops.
  CancelToken stop;
  std::stop_callback stop_with_service(service.shutdown.stop_token(), [stop] { stop.cancel(); });
  service.turn_cancellations.with([&](auto& running) { running[turn.id] = stop; });
  co_await emit_conversation_changed(service_ptr, id);

  Executor executor = co_await boost::asio::this_coro::executor;
  TaskHandle typing = spawn_with_handle(executor, typing_loop(service_ptr, registration, conversation.external_id),
                                        "channel typing");
  // An aborted step (the worker loop's shutdown) unwinds past the join below; the indicator stops with it.
  struct StopTyping {
    const TaskHandle& task;
    ~StopTyping() { task.abort(); }
  } stop_typing{typing};
  auto dispatched = std::make_shared<std::atomic<bool>>(false);
  ChannelTurnRun run{.conversation_id = id,
                     .turn = turn,
                     .stop = stop,
                     .dispatched = dispatched,
                     .runtime_generation = *generation};
  Status executed = co_await runtime.execute_turn(std::move(run));
  typing.abort();
  co_await typing.join();
  service.turn_cancellations.with([&](auto& running) { running.erase(turn.id); });

  const bool saved_later =
      runtime.state->pending_completions.with([&](const auto& completions) { return completions.contains(turn.id); });
  if (!executed && !dispatched->load() && !saved_later) {
    Status recorded = co_await record_start_failure(service, runtime, conversation, turn, executed.error());
    if (!recorded) co_return recorded;
  }
  co_await emit_conversation_changed(service_ptr, id);
  co_return executed;
}

}  // namespace tavrin::channels
