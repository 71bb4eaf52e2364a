#include "mcp/lifecycle.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "mcp/stdio.hpp"

namespace tavrin::mcp {

namespace {

Error transport_closed_error() { return Error("MCP transport is shutting down", kShutdownClosedCode); }

// One second after input ended the whole server shuts down, unless close came first.
Task<void> end_of_input_grace(CancellationSignal shutdown, CancellationSignal aborted,
                              std::chrono::steady_clock::duration grace) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto sleeping = sleep_for(grace);
  auto abort_wait = aborted.wait();
  auto winner = co_await (std::move(sleeping) || std::move(abort_wait));
  if (winner.index() == 0 && !aborted.fired()) shutdown.fire();
}

Task<Status> send_through(std::shared_ptr<McpTransport> inner, nlohmann::json message) {
  co_return co_await inner->send(std::move(message));
}

}  // namespace

ShutdownTransport::ShutdownTransport(std::unique_ptr<McpTransport> inner, CancellationSignal input_closed,
                                     CancellationSignal shutdown, ServerTimings timings)
    : inner_(std::move(inner)),
      input_closed_(std::move(input_closed)),
      shutdown_(std::move(shutdown)),
      timings_(timings) {}

ShutdownTransport::~ShutdownTransport() {
  if (grace_abort_) grace_abort_->fire();
}

Task<std::optional<McpMessage>> ShutdownTransport::receive() {
  std::optional<McpMessage> message = co_await inner_->receive();
  if (message) co_return message;
  input_closed_.fire();
  if (!grace_abort_) {
    grace_abort_.emplace();
    const Executor executor = co_await boost::asio::this_coro::executor;
    spawn(make_own_strand(executor), end_of_input_grace(shutdown_, *grace_abort_, timings_.end_of_input_grace),
          "mcp end-of-input grace");
  }
  co_return std::nullopt;
}

Task<Status> ShutdownTransport::send(nlohmann::json message) {
  using namespace boost::asio::experimental::awaitable_operators;
  CancellationSignal shutdown = shutdown_;
  if (shutdown.fired()) co_return std::unexpected(transport_closed_error());
  auto writing = send_through(inner_, std::move(message));
  auto stopping = shutdown.wait();
  auto winner = co_await (std::move(stopping) || std::move(writing));
  Status outcome = winner.index() == 0 ? Status(std::unexpected(transport_closed_error())) : std::get<1>(winner);
  // A message that could not be printed left the output whole: only that answer is lost. Any other
  // failure is the output's own (a gone reader, a stall, a frame cut short), and ends the server.
  if (!outcome && outcome.error().code() != kUnprintableMessageCode) shutdown.fire();
  co_return outcome;
}

Task<void> ShutdownTransport::close() {
  input_closed_.fire();
  shutdown_.fire();
  if (grace_abort_) grace_abort_->fire();
  co_await inner_->close();
}

}  // namespace tavrin::mcp
