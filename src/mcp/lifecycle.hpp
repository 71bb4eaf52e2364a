// The shutdown layer of the MCP server's transport stack: it turns the end of input into the two
// shutdown signals and refuses every write once the server is shutting down.
#pragma once

#include <memory>

#include "core/cancellation.hpp"
#include "mcp/server_transport.hpp"

namespace tavrin::mcp {

// Error codes of a refused or failed write: "closed" ("MCP transport is shutting down") or the inner
// write's own error.
inline constexpr const char* kShutdownClosedCode = "closed";

class ShutdownTransport final : public McpTransport {
 public:
  ShutdownTransport(std::unique_ptr<McpTransport> inner, CancellationSignal input_closed, CancellationSignal shutdown,
                    ServerTimings timings);
  ~ShutdownTransport() override;

  Task<std::optional<McpMessage>> receive() override;
  // Raced against the shutdown signal, which is checked first; any failure but an unprintable message
  // fires it.
  Task<Status> send(nlohmann::json message) override;
  Task<void> close() override;

 private:
  std::shared_ptr<McpTransport> inner_;
  CancellationSignal input_closed_;
  CancellationSignal shutdown_;
  ServerTimings timings_;
  // Fired to abort the end-of-input grace task; empty while none runs.
  std::optional<CancellationSignal> grace_abort_;
};

}  // namespace tavrin::mcp
