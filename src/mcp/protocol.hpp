// The MCP server of the `mcp` mode: the protocol handler (handshake, per-request protocol checks and the
// methods), the tool-call admission queue with its single worker, and the mode's main routine.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.hpp"
#include "core/channels.hpp"
#include "mcp/server_loop.hpp"
#include "mcp/stdio.hpp"
#include "mcp/tool_types.hpp"

namespace tavrin::mcp {

// ---- Tool-call admission ----

struct ToolJob {
  nlohmann::json params;  // the tools/call parameters as received
  CancellationSignal cancellation;
  OneShotSender<ToolOutcome> reply;
};

// Holds the sending side of one admitted call's job channel until the handler submits its job.
struct AdmissionSlot {
  std::mutex mutex;
  std::optional<OneShotSender<ToolJob>> job_sender;
};

// Attached to every tools/call request when it is read: a refusal text, or a slot in the queue.
struct ToolAdmission {
  std::optional<std::string> rejection;
  std::shared_ptr<AdmissionSlot> slot;
};

inline constexpr std::size_t kToolQueueCapacity = 32;
using ToolQueueSender = QueueSender<OneShotReceiver<ToolJob>>;
using ToolQueueReceiver = QueueReceiver<OneShotReceiver<ToolJob>>;

// Gives each tools/call request its admission in the order the lines arrive.
class ToolQueueTransport final : public McpTransport {
 public:
  ToolQueueTransport(std::unique_ptr<McpTransport> inner, ToolQueueSender queue);
  Task<std::optional<McpMessage>> receive() override;
  Task<Status> send(nlohmann::json message) override;
  Task<void> close() override;

 private:
  std::unique_ptr<McpTransport> inner_;
  ToolQueueSender queue_;
};

std::expected<void, RpcError> submit_tool_job(AdmissionSlot& slot, ToolJob job);

using ServeToolCall = std::function<Task<ToolOutcome>(nlohmann::json params, CancellationSignal cancellation)>;

// Runs admitted calls one at a time until `input_closed` fires or the queue ends.
Task<void> run_tool_worker(ToolQueueReceiver queue, CancellationSignal input_closed, ServeToolCall serve_tool_call);

// ---- Protocol ----

class BridgeBackgroundTasks;

// The tool side the server methods call; the mode's main routine supplies the real ones.
struct ServerServices {
  std::function<std::vector<ToolDefinition>()> build_tool_catalog;
  ServeToolCall serve_tool_call;
  std::function<bool(std::string_view name)> is_read_only_tool;
  // A computer-use tool's JSON outcome as a call-result object.
  std::function<nlohmann::json(std::string_view name, const nlohmann::json& outcome)> tool_result_content;
  // The tools' background tasks the server waits for once it stops serving; none: nothing to wait for.
  std::shared_ptr<BridgeBackgroundTasks> bridge_tasks;
};

inline const std::vector<std::string>& supported_protocol_versions() {
  static const std::vector<std::string> versions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                    "2026-07-28"};
  return versions;
}
inline constexpr std::string_view kFirstPerRequestVersion = "2026-07-28";

nlohmann::json server_info();
std::string negotiate_protocol_version(std::string_view requested);
std::vector<std::string> missing_meta_fields(const nlohmann::json& meta);

// What one connection remembers across requests.
class ProtocolHandler {
 public:
  explicit ProtocolHandler(ServerServices services) : services_(std::move(services)) {}

  // Every client request: the per-request checks, then the method.
  Task<RpcResult> handle_request_in_scope(McpMessage request, RequestContext context);
  Task<void> handle_notification(McpMessage notification);

  std::optional<std::string> effective_protocol_version(const RequestContext& context) const;
  RpcResult handle_tools_list(const nlohmann::json& params, const RequestContext& context) const;
  Task<RpcResult> handle_tools_call(nlohmann::json params, RequestContext context) const;
  std::expected<nlohmann::json, RpcError> tool_descriptor(const ToolDefinition& tool) const;
  nlohmann::json tool_call_result(const std::string& name, const ToolOutcome& outcome) const;

 private:
  Task<RpcResult> handle_mcp_request(McpMessage request, RequestContext context);
  ServerServices services_;
  mutable std::shared_mutex peer_mutex_;
  std::optional<nlohmann::json> peer_info_;
  std::atomic<bool> per_request_mode_{false};
};

// ---- The mode ----

// Serves one client over `reader` and `writer` until it leaves, alongside the tool-call worker, then
// drains the integration bridge's background tasks.
Task<void> run_mcp_server(ServerServices services, std::unique_ptr<ByteReader> reader,
                          std::unique_ptr<ByteWriter> writer, ServerTimings timings = {});

}  // namespace tavrin::mcp
