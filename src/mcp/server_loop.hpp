// The request loop of the MCP server mode: reads one message at a time, runs every request and
// notification as a task of its own, applies `notifications/cancelled`, drops the responses of cancelled
// requests, and drains for a bounded time before it closes the transport. A request that reuses the id of
// one still in flight is answered "Invalid request" (-32600) and not run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/cancellation.hpp"
#include "mcp/server_transport.hpp"

namespace tavrin::mcp {

// A JSON-RPC error answer.
struct RpcError {
  int code = -32603;
  std::string message;
  std::optional<nlohmann::json> data;
};
using RpcResult = std::expected<nlohmann::json, RpcError>;

RpcError method_not_found(std::string method);

// What a request handler gets besides the request itself.
struct RequestContext {
  nlohmann::json meta;  // the request's params._meta, null when absent
  CancellationSignal cancellation;
  std::shared_ptr<ToolAdmission> admission;
};

struct ServerService {
  std::function<Task<RpcResult>(McpMessage request, RequestContext context)> handle_request;
  std::function<Task<void>(McpMessage notification)> handle_notification;
};

enum class QuitReason { closed, cancelled };

// Serves until the input ends or `cancel` fires, drains, fires its own cancellation (a child of
// `cancel`), closes the transport and returns why it stopped.
Task<QuitReason> run_request_loop(std::shared_ptr<McpTransport> transport, ServerService service,
                                  CancellationSignal cancel, ServerTimings timings);

nlohmann::json response_message(nlohmann::json id, RpcResult outcome);

}  // namespace tavrin::mcp
