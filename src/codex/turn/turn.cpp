#include "codex/turn/turn.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"
#include "codex/turn/approvals.hpp"
#include "codex/turn/pending_approvals.hpp"
#include "codex/turn/protected_tools.hpp"
#include "codex/turn/replies.hpp"
#include "core/channels.hpp"
#include "core/log.hpp"
#include "core/task_handle.hpp"

namespace tavrin::codex::turn {

using nlohmann::json;

namespace {

// The thread's events as one queue the turn waits on, together with the end of a protected call: a
// forwarding task drains the subscription, so nothing the runtime sent is lost while the turn waits on
// something else. The queue's close marks the end of the events.
struct TurnInbox {
  AsyncEvent wake;
  AsyncQueue<AppServerEvent> events{wake};
};

Task<void> forward_turn_events(AppServerEventReceiver events, std::shared_ptr<TurnInbox> inbox) {
  for (;;) {
    std::optional<AppServerEvent> event = co_await events.next();
    if (!event) {
      inbox->events.close();
      co_return;
    }
    inbox->events.push(std::move(*event));
  }
}

const json& turn_params_member(const json& params, const char* key) {
  static const json null_value = nullptr;
  if (!params.is_object()) return null_value;
  auto it = params.find(key);
  return it == params.end() ? null_value : *it;
}

bool ends_turn(const AppServerEvent& event, const std::string& turn_id) {
  const std::string& method = event.method();
  if (method != "error" && method != "turn/failed" && method != "turn/completed") return false;
  auto id = event_turn_id(event.params());
  return !id || *id == turn_id;
}

struct ProtectedAnswer {
  std::mutex mutex;
  std::optional<json> reply;  // guarded by mutex
};

Task<void> run_protected_answer(std::shared_ptr<ProtectedTurnContext> turn, json params, RunChunkSink& sink,
                                std::shared_ptr<ProtectedAnswer> answer, std::shared_ptr<TurnInbox> inbox) {
  Task<json> answering = answer_protected_tool_call(*turn, std::move(params), sink);
  json reply = co_await std::move(answering);
  {
    std::lock_guard lock(answer->mutex);
    answer->reply = std::move(reply);
  }
  inbox->wake.set();
}

}  // namespace

Task<Status> send_turn_interrupt(AppServerClient& client, std::string thread_id, std::string turn_id) {
  json params = {{"threadId", std::move(thread_id)}, {"turnId", std::move(turn_id)}};
  Task<AppServerResult<json>> asking = app_server_request(client, "turn/interrupt", std::move(params));
  AppServerResult<json> answer = co_await std::move(asking);
  if (!answer) co_return fail("could not interrupt the turn: " + call_error_text(answer.error()));
  co_return Status{};
}

// A protected tool call is answered on a task of its own; the events that arrive meanwhile wait in
// `deferred`, and one that ends the turn (or the events' end) cancels the call. The call's reply.
Task<json> answer_protected_call(std::shared_ptr<ProtectedTurnContext> protected_context, const AppServerEvent& event,
                                 RunChunkSink& sink, std::shared_ptr<TurnInbox> inbox, const std::string& turn_id,
                                 std::deque<std::optional<AppServerEvent>>& deferred) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto answer = std::make_shared<ProtectedAnswer>();
  TaskHandle answering = spawn_with_handle(
      executor, run_protected_answer(protected_context, event.params(), sink, answer, inbox), "protected answer");
  CancelToken call_token = protected_context->cancel.token();
  bool events_ended = false;
  for (;;) {
    {
      std::lock_guard lock(answer->mutex);
      if (answer->reply) break;
    }
    bool took = false;
    while (!events_ended) {
      if (std::optional<AppServerEvent> arrived = inbox->events.try_pop()) {
        took = true;
        if (ends_turn(*arrived, turn_id)) call_token.cancel();
        deferred.push_back(std::move(arrived));
        continue;
      }
      if (inbox->events.drained()) {
        took = true;
        events_ended = true;
        call_token.cancel();
        deferred.push_back(std::nullopt);
      }
      break;
    }
    if (took) continue;
    Status woken = co_await inbox->wake.wait();
    if (!woken) {
      // The turn is being torn down: the call ends with it.
      call_token.cancel();
      co_await answering.join();
    }
  }
  json reply;
  {
    std::lock_guard lock(answer->mutex);
    reply = std::move(*answer->reply);
  }
  co_return reply;
}

// A server request of this turn: an approval prompt shown at the desktop, or answered at once when the turn
// runs unattended. The failure to report, if answering failed.
std::optional<std::string> answer_server_request(TurnContext& context, TurnApprovals& approvals,
                                                 const AppServerEvent& event) {
  AppServerClient& client = *context.client;
  std::optional<ApprovalPrompt> prompt = build_approval_prompt(event.id(), event.method(), event.params());
  if (!prompt) {
    // The client has answered it already, so the runtime does not wait on it.
    log_line(LogLevel::error, "", "codex::turn: unhandled server request " + event.method());
    return std::nullopt;
  }
  if (!context.unattended) {
    prompt->connection = context.client;
    register_pending_approval(approvals, std::move(*prompt));
    return std::nullopt;
  }
  Status sent;
  if (prompt->kind == ApprovalKind::user_input) {
    sent = send_runtime_response(client, prompt->request_id, json{{"answers", json::object()}});
  } else if (auto_answer_unattended(*context.unattended, *prompt)) {
    sent = send_approval_reply(client, *prompt, Decision::accept);
  } else {
    bool can_decline = std::find(prompt->available_decisions.begin(), prompt->available_decisions.end(),
                                 "decline") != prompt->available_decisions.end();
    sent = send_approval_reply(client, *prompt, can_decline ? Decision::decline : Decision::cancel);
  }
  if (!sent) return "could not answer unattended approval: " + sent.error().what();
  return std::nullopt;
}

namespace {

struct LoopEndGuard {
  explicit LoopEndGuard(std::shared_ptr<ProtectedTurnContext> context) : protected_context(std::move(context)) {}
  std::shared_ptr<ProtectedTurnContext> protected_context;
  TaskHandle forwarder;
  LoopEndGuard(const LoopEndGuard&) = delete;
  LoopEndGuard& operator=(const LoopEndGuard&) = delete;
  ~LoopEndGuard() {
    if (protected_context) protected_context->cancel.token().cancel();
    forwarder.abort();
  }
};

}  // namespace

// The converted chunks go to the sink; the turn's text, failure and diff are kept from them.
void take_converted_chunks(ConvertedEvent& converted, TurnLoopResult& result, RunChunkSink& sink) {
  for (auto& chunk : converted.chunks) {
    std::string type = chunk_type(chunk);
    if (type == "text-delta" && chunk["delta"].is_string()) {
      result.text += chunk["delta"].get<std::string>();
    } else if (type == "error") {
      result.failure = chunk["errorText"].is_string() ? chunk["errorText"].get<std::string>() : std::string();
    } else if (type == "data-turn-diff") {
      result.diff = chunk["data"];
    }
    sink.push_chunk(std::move(chunk));
  }
}

Task<TurnLoopResult> follow_turn_events(TurnContext& context, std::string /*thread_id*/, std::string turn_id,
                                        AppServerEventReceiver events, RunChunkSink& sink,
                                        std::shared_ptr<ProtectedTurnContext> protected_context) {
  TurnLoopResult result;
  // However the loop is left (an exception or an abort unwinding it included), the turn's protected calls
  // end and nothing keeps draining its events; destroyed last, after the turn's cards were closed.
  LoopEndGuard end_guard(protected_context);
  AppServerClient& client = *context.client;
  TurnApprovals approvals(*context.approvals, sink);
  ItemConversionState conversion;
  auto inbox = std::make_shared<TurnInbox>();
  auto executor = co_await boost::asio::this_coro::executor;
  end_guard.forwarder = spawn_with_handle(executor, forward_turn_events(std::move(events), inbox), "turn events");
  const TaskHandle& forwarder = end_guard.forwarder;
  std::deque<std::optional<AppServerEvent>> deferred;  // arrived while a protected call was answered

  for (;;) {
    std::optional<AppServerEvent> next;
    if (!deferred.empty()) {
      next = std::move(deferred.front());
      deferred.pop_front();
    } else {
      // An aborted wait counts as the end of the events.
      next = co_await inbox->events.pop();
    }
    if (!next) {
      if (!result.failure) {
        result.failure = "the Codex app-server stopped responding during this turn";
        sink.push_chunk(error_chunk(*result.failure));
      }
      break;
    }
    const AppServerEvent& event = *next;

    if (event.is_request() && event.method() == "item/tool/call") {
      Task<json> answering = answer_protected_call(protected_context, event, sink, inbox, turn_id, deferred);
      json reply = co_await std::move(answering);
      Status sent = send_runtime_response(client, event.id(), reply);
      if (!sent) result.failure = "could not answer protected tool call: " + sent.error().what();
      continue;
    }

    auto event_turn = event_turn_id(event.params());
    if (event_turn && *event_turn != turn_id) continue;

    if (event.is_request()) {
      if (std::optional<std::string> failure = answer_server_request(context, approvals, event)) {
        result.failure = std::move(*failure);
        sink.push_chunk(error_chunk(*result.failure));
      }
      continue;
    }

    if (event.method() == "serverRequest/resolved") {
      resolve_approval_by_request_id(approvals, turn_params_member(event.params(), "requestId"));
      continue;
    }

    if (context.observer != nullptr) {
      std::optional<std::string> refusal = co_await context.observer->on_notification(event.method(), event.params());
      if (refusal) {
        result.failure = *refusal;
        json interrupt = {{"threadId", turn_params_member(event.params(), "threadId")}, {"turnId", turn_id}};
        Task<AppServerResult<json>> asking = app_server_request(client, "turn/interrupt", std::move(interrupt));
        (void)co_await std::move(asking);
      }
    }

    ConvertedEvent converted = convert_item_event(conversion, event.method(), event.params());
    take_converted_chunks(converted, result, sink);
    if (converted.finished) {
      const std::string& method = event.method();
      if (method == "error" || method == "turn/failed") {
        result.status = TurnStatus::failed;
      } else if (method == "turn/completed") {
        auto status = read_terminal_status(event.params());
        result.status = status ? *status : TurnStatus::failed;
      }
      break;
    }
  }

  deferred.clear();
  cancel_pending_approvals(approvals);
  protected_context->cancel.token().cancel();
  forwarder.abort();
  co_return result;
}

Task<Result<TurnOutcome>> start_and_follow_turn(TurnContext& context, RuntimeThread thread,
                                                                    std::vector<InputItem> input, RunChunkSink& sink,
                                                                    std::uint8_t observer_flag) {
  AppServerClient& client = *context.client;
  bool session_confirmed = false;
  if (context.broker != nullptr) {
    Result<bool> opened = co_await context.broker->open(thread.id, context.computer_use, context.require_idle);
    if (!opened && context.require_idle) co_return fail(opened.error().what());
    session_confirmed = opened && *opened;
  }
  auto close_session = [&context] {
    if (context.broker != nullptr) context.broker->close();
  };

  AppServerEventReceiver events = subscribe_thread_events(client, thread.id);

  if (context.observer != nullptr) {
    std::optional<std::string> veto = co_await context.observer->on_input_dispatch(thread.id, input, observer_flag);
    if (veto) {
      unsubscribe_thread_events(client, thread.id);
      close_session();
      co_return fail(*veto);
    }
  }

  json params = json(build_turn_start_params(thread.id, input, thread.model, context.reasoning_effort,
                                             context.extra_instructions));
  Task<AppServerResult<json>> starting = app_server_request(client, "turn/start", std::move(params));
  AppServerResult<json> started = co_await std::move(starting);
  std::optional<std::string> turn_id;
  std::string start_error;
  bool runtime_refused = false;
  if (!started) {
    start_error = "could not start the turn: " + call_error_text(started.error());
    runtime_refused = !started.error().is_closed();
  } else {
    const json& turn = turn_params_member(*started, "turn");
    const json& id = turn_params_member(turn, "id");
    if (id.is_string()) {
      turn_id = id.get<std::string>();
    } else {
      start_error = "turn/start returned no turn id";
    }
  }
  if (!turn_id) {
    unsubscribe_thread_events(client, thread.id);
    if (app_server_client_closed(client) && context.report_feature_broken) {
      context.report_feature_broken("chat-runtime", "Tavrin chat is unavailable",
                                    "The Codex runtime is not responding. Open Settings → System Status to check "
                                    "the runtime and reinstall it if needed.");
    }
    if (runtime_refused && context.observer != nullptr) context.observer->turn_start_failed(start_error);
    close_session();
    co_return fail(start_error);
  }

  sink.turn_started(*turn_id);

  std::optional<std::string> interrupt_error;
  CancelToken run_token;
  if (context.run != nullptr) {
    run_token = context.run->cancel_token();
    bool stop_requested = context.run->activate_turn(thread.id, *turn_id, context.client);
    if (stop_requested) {
      Task<Status> interrupting = send_turn_interrupt(client, thread.id, *turn_id);
      Status interrupted = co_await std::move(interrupting);
      if (!interrupted) interrupt_error = interrupted.error().what();
    }
  }

  std::optional<std::string> observer_reason;
  if (context.observer != nullptr) {
    observer_reason = co_await context.observer->on_turn_started(*turn_id);
    // The observer's reason is already the turn's failure, the text the user is shown; a failed interrupt
    // (the runtime gone or refusing) has nothing to add to it.
    if (observer_reason && context.run != nullptr) (void)co_await context.run->interrupt();
  }

  if (interrupt_error) sink.push_chunk(error_chunk(*interrupt_error));

  auto protected_context = std::make_shared<ProtectedTurnContext>(
      context.run_key, thread.id, *turn_id, run_token, !context.unattended && !context.computer_use,
      context.rerod_available, context.protected_actions);

  Task<TurnLoopResult> following =
      follow_turn_events(context, thread.id, *turn_id, std::move(events), sink, protected_context);
  TurnLoopResult loop = co_await std::move(following);
  unsubscribe_thread_events(client, thread.id);

  TurnOutcome outcome;
  outcome.text = std::move(loop.text);
  outcome.turn_id = *turn_id;
  outcome.diff = std::move(loop.diff);
  outcome.status = loop.status;
  outcome.failure = loop.failure ? loop.failure : interrupt_error ? interrupt_error : observer_reason;

  if (context.computer_use && context.broker != nullptr && session_confirmed && !outcome.failure) {
    Result<json> denial = co_await context.broker->desktop_denial(thread.id);
    if (!denial) {
      log_line(LogLevel::error, "", "[computer-use] could not read turn desktop outcome: " + denial.error().what());
    } else {
      const json& error = turn_params_member(*denial, "error");
      if (error.is_string()) {
        outcome.failure = "Computer Use could not complete: " + error.get<std::string>();
        sink.push_chunk(error_chunk(*outcome.failure));
      }
    }
  }
  close_session();
  co_return outcome;
}

}  // namespace tavrin::codex::turn
