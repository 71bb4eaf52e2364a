#include "mcp/server_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace tavrin::mcp {

namespace {

// A request being handled: its number tells it from a later request that reuses its id once it was
// cancelled.
struct InFlight {
  std::uint64_t number = 0;
  CancellationSignal cancellation;
};

struct LoopState {
  std::shared_ptr<McpTransport> transport;
  ServerService service;
  std::mutex mutex;
  std::map<std::string, InFlight> in_flight;  // by the request id's JSON text
  std::uint64_t requests = 0;                 // numbers handed out
  int running = 0;                            // handlers, with their response writes
  AsyncEvent changed;
};

void finish_task(const std::shared_ptr<LoopState>& state) {
  std::lock_guard lock(state->mutex);
  --state->running;
  state->changed.set();
}

Task<void> run_request(std::shared_ptr<LoopState> state, McpMessage request, InFlight entry) {
  const CancellationSignal cancellation = entry.cancellation;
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
    auto it = state->in_flight.find(key);
    answer = it != state->in_flight.end() && it->second.number == entry.number;
    if (answer) state->in_flight.erase(it);
  }
  if (answer) {
    // The answer ends whatever the request left running.
    cancellation.fire();
    nlohmann::json message = response_message(id, std::move(outcome));
    (void)co_await state->transport->send(std::move(message));
  }
  finish_task(state);
}

// A request whose id another request in flight still holds is not a valid request: it is not run, and the
// call that holds the id keeps its cancellation and its answer.
Task<void> refuse_request(std::shared_ptr<LoopState> state, nlohmann::json id) {
  nlohmann::json refusal = response_message(std::move(id), std::unexpected(RpcError{-32600, "Invalid request", {}}));
  (void)co_await state->transport->send(std::move(refusal));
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
    cancelled = it->second.cancellation;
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
      InFlight registered;
      bool reused = false;
      {
        std::lock_guard lock(state->mutex);
        const std::string key = message->body["id"].dump();
        reused = state->in_flight.contains(key);
        if (!reused) {
          registered = InFlight{++state->requests, loop_cancel.child()};
          state->in_flight.emplace(key, registered);
        }
        ++state->running;
      }
      if (reused) {
        spawn_posted(make_own_strand(executor), refuse_request(state, message->body["id"]), "mcp request");
        continue;
      }
      if (message->method() == "initialize") {
        // The handshake settles the session that every later request is checked against, so a client that
        // sends its next requests without waiting for the answer must not overtake it.
        co_await run_request(state, std::move(*message), registered);
        continue;
      }
      // Each task on a strand of its own: its inner races must not run on two threads at once.
      spawn_posted(make_own_strand(executor), run_request(state, std::move(*message), registered), "mcp request");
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
