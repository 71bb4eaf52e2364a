// The message model and transport interface of the MCP server mode: JSON-RPC 2.0 messages, one per line
// on the standard streams, passed through a stack of transports that each add one concern.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::mcp {

struct ToolAdmission;

// One incoming JSON-RPC message, with what the transports attached to it on the way up.
struct McpMessage {
  nlohmann::json body;
  // Set on `tools/call` requests by the tool queue transport.
  std::shared_ptr<ToolAdmission> admission;

  bool is_request() const;       // "method" and "id"
  bool is_notification() const;  // "method", no "id"
  std::string method() const;
};

// Whether a parsed JSON value is a JSON-RPC 2.0 request, notification, response or error response.
bool is_valid_jsonrpc_message(const nlohmann::json& value);

class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // The next message; nothing once the input has ended. One caller at a time.
  virtual Task<std::optional<McpMessage>> receive() = 0;
  // Completes once the message has been written and flushed.
  virtual Task<Status> send(nlohmann::json message) = 0;
  virtual Task<void> close() = 0;
};

// Every long wait of the mode, so tests can shorten them.
struct ServerTimings {
  std::chrono::steady_clock::duration output_stall_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration end_of_input_grace = std::chrono::seconds(1);
  std::chrono::steady_clock::duration drain_after_input_end = std::chrono::seconds(5);
  std::chrono::steady_clock::duration drain_after_shutdown = std::chrono::seconds(2);
  std::chrono::steady_clock::duration bridge_drain = std::chrono::seconds(6);
};

}  // namespace tavrin::mcp
