#include "mcp/server_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace tavrin::mcp {

namespace {

struct LoopState {
  std::shared_ptr<McpTransport> transport;
  ServerService service;
  std::mutex mutex;
  std::map<std::string, CancellationSignal> in_flight;  // by the request id's JSON text
  int running = 0;                                      // handlers, with their response writes
  AsyncEvent changed;
};

void finish_task(const std::shared_ptr<LoopState>& state) {
  std::lock_guard lock(state->mutex);
  --state->running;
  state->changed.set();
}

Task<void> run_request(std::shared_ptr<LoopState> state, McpMessage request, CancellationSignal cancellation) {
  const nlohmann::json id = request.body["id"];
  const std::string key = id.dump();
  RequestContext context;
  if (auto params = request.body.find("params"); params != request.body.end() && params->is_object()) {
    if (auto meta = params->find("_meta"); meta != params->end()) context.meta = *meta;
  }
  context.cancellation = cancellation.child();
  context.admission = request.admission;
  RpcResult outcome = co_await state->service.handle_request(std::move(request), std::move(context));
  bool answer = false;
  {
    std::lock_guard lock(state->mutex);
    answer = state->in_flight.erase(key) > 0;
  }
  if (answer) {
    // The answer ends whatever the request left running.
    cancellation.fire();
    nlohmann::json message = response_message(id, std::move(outcome));
    (void)co_await state->transport->send(std::move(message));
  }
  finish_task(state);
}

Task<void> run_notification(std::shared_ptr<LoopState> state, McpMessage notification) {
  co_await state->service.handle_notification(std::move(notification));
  finish_task(state);
}

Task<void> wait_until_idle(std::shared_ptr<LoopState> state) {
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->running == 0) co_return;
    }
    Status woken = co_await state->changed.wait();
    if (!woken) co_return;
  }
}

void apply_cancel_notification(LoopState& state, const nlohmann::json& body) {
  auto params = body.find("params");
  if (params == body.end() || !params->is_object()) return;
  auto request_id = params->find("requestId");
  if (request_id == params->end()) return;
  std::optional<CancellationSignal> cancelled;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.in_flight.find(request_id->dump());
    if (it == state.in_flight.end()) return;
    cancelled = it->second;
    state.in_flight.erase(it);
  }
  cancelled->fire();
}

}  // namespace

RpcError method_not_found(std::string method) { return RpcError{-32601, std::move(method), std::nullopt}; }

nlohmann::json response_message(nlohmann::json id, RpcResult outcome) {
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", std::move(id)}};
  if (outcome) {
    message["result"] = std::move(*outcome);
  } else {
    nlohmann::json error = {{"code", outcome.error().code}, {"message", outcome.error().message}};
    if (outcome.error().data) error["data"] = *outcome.error().data;
    message["error"] = std::move(error);
  }
  return message;
}

Task<QuitReason> run_request_loop(std::shared_ptr<McpTransport> transport, ServerService service,
                                  CancellationSignal cancel, ServerTimings timings) {
  using namespace boost::asio::experimental::awaitable_operators;
  const Executor executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<LoopState>();
  state->transport = transport;
  state->service = std::move(service);
  const CancellationSignal loop_cancel = cancel.child();

  QuitReason reason = QuitReason::closed;
  for (;;) {
    if (loop_cancel.fired()) {
      reason = QuitReason::cancelled;
      break;
    }
    auto receiving = transport->receive();
    auto stopping = loop_cancel.wait();
    auto next = co_await (std::move(stopping) || std::move(receiving));
    if (next.index() == 0) {
      reason = QuitReason::cancelled;
      break;
    }
    std::optional<McpMessage> message = std::move(std::get<1>(next));
    if (!message) break;
    if (message->is_request()) {
      CancellationSignal request_cancel = loop_cancel.child();
      {
        std::lock_guard lock(state->mutex);
        state->in_flight.insert_or_assign(message->body["id"].dump(), request_cancel);
        ++state->running;
      }
      if (message->method() == "initialize") {
        // The handshake settles the session that every later request is checked against, so a client that
        // sends its next requests without waiting for the answer must not overtake it.
        co_await run_request(state, std::move(*message), request_cancel);
        continue;
      }
      // Each task on a strand of its own: its inner races must not run on two threads at once.
      spawn_posted(make_own_strand(executor), run_request(state, std::move(*message), request_cancel), "mcp request");
    } else if (message->is_notification()) {
      if (message->method() == "notifications/cancelled") apply_cancel_notification(*state, message->body);
      {
        std::lock_guard lock(state->mutex);
        ++state->running;
      }
      spawn_posted(make_own_strand(executor), run_notification(state, std::move(*message)), "mcp notification");
    }
    // Responses from the client answer nothing this server asked.
  }

  const auto deadline = reason == QuitReason::closed ? timings.drain_after_input_end : timings.drain_after_shutdown;
  auto idle = wait_until_idle(state);
  auto expiry = sleep_for(deadline);
  (void)co_await (std::move(idle) || std::move(expiry));
  loop_cancel.fire();
  co_await transport->close();
  co_return reason;
}

}  // namespace tavrin::mcp
