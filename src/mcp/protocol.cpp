#include "mcp/protocol.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/version.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/server_bridge_drain.hpp"

namespace tavrin::mcp {

namespace {

using nlohmann::json;

constexpr const char* kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr const char* kQueueFullText = "MCP tool queue is temporarily full; retry after the active tool finishes";
constexpr const char* kShuttingDownText = "MCP server is shutting down";

RpcError rpc_error(int code, std::string message) { return RpcError{code, std::move(message), std::nullopt}; }

bool is_supported_version(std::string_view version) {
  for (const auto& supported : supported_protocol_versions()) {
    if (supported == version) return true;
  }
  return false;
}

bool is_per_request_version(std::string_view version) { return version >= kFirstPerRequestVersion; }

// The request's own protocol version, when its _meta names one as a string.
std::optional<std::string> meta_protocol_version(const json& meta) {
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find(kProtocolVersionKey);
  if (it == meta.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json server_identity() { return {{"name", "tavrin-mcp"}, {"version", kAppVersion}}; }

json params_of(const json& body) {
  auto it = body.find("params");
  return it != body.end() && it->is_object() ? *it : json::object();
}

// The same, taken out of a body that is not needed afterwards.
json take_params(json& body) {
  auto it = body.find("params");
  return it != body.end() && it->is_object() ? std::move(*it) : json::object();
}

// Reads a complete call result: what an integration (or a converted computer-use) outcome must be.
std::optional<json> read_call_result(const json& value) {
  if (!value.is_object()) return std::nullopt;
  if (!value.contains("content") && !value.contains("structuredContent") && !value.contains("isError")) {
    return std::nullopt;
  }
  json result = json::object();
  if (auto it = value.find("content"); it != value.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      if (!item.is_object() || !item.contains("type") || !item["type"].is_string()) return std::nullopt;
    }
    result["content"] = *it;
  } else {
    result["content"] = json::array();
  }
  if (auto it = value.find("structuredContent"); it != value.end() && !it->is_null()) {
    result["structuredContent"] = *it;
  }
  if (auto it = value.find("isError"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    result["isError"] = *it;
  }
  if (auto it = value.find("_meta"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    result["_meta"] = *it;
  }
  if (auto it = value.find("resultType"); it != value.end() && *it != "complete") return std::nullopt;
  result["resultType"] = "complete";
  return result;
}

json error_call_result(const std::string& text) {
  return {{"content", json::array({{{"type", "text"}, {"text", "Error: " + text}}})},
          {"isError", true},
          {"resultType", "complete"}};
}

}  // namespace

// ---- Tool-call admission ----

ToolQueueTransport::ToolQueueTransport(std::unique_ptr<McpTransport> inner, ToolQueueSender queue)
    : inner_(std::move(inner)), queue_(std::move(queue)) {}

Task<std::optional<McpMessage>> ToolQueueTransport::receive() {
  std::optional<McpMessage> message = co_await inner_->receive();
  if (!message || !message->is_request() || message->method() != "tools/call") co_return message;
  auto [job_sender, job_receiver] = make_one_shot<ToolJob>();
  auto admission = std::make_shared<ToolAdmission>();
  switch (queue_.try_put(std::move(job_receiver))) {
    case PutOutcome::accepted:
      admission->slot = std::make_shared<AdmissionSlot>();
      admission->slot->job_sender.emplace(std::move(job_sender));
      break;
    case PutOutcome::full:
      admission->rejection = kQueueFullText;
      break;
    case PutOutcome::closed:
      admission->rejection = kShuttingDownText;
      break;
  }
  message->admission = std::move(admission);
  co_return message;
}

Task<Status> ToolQueueTransport::send(json message) { return inner_->send(std::move(message)); }

Task<void> ToolQueueTransport::close() { return inner_->close(); }

std::expected<void, RpcError> submit_tool_job(AdmissionSlot& slot, ToolJob job) {
  std::optional<OneShotSender<ToolJob>> sender;
  {
    std::lock_guard lock(slot.mutex);
    sender.swap(slot.job_sender);
  }
  if (!sender) return std::unexpected(rpc_error(-32603, "MCP tool admission was already consumed"));
  if (!sender->send(std::move(job))) return std::unexpected(rpc_error(-32603, kShuttingDownText));
  return {};
}

namespace {

Task<void> run_one_call(ServeToolCall serve, json params, CancellationSignal cancellation,
                        OneShotSender<ToolOutcome> done) {
  std::optional<ToolOutcome> outcome;
  try {
    outcome = co_await serve(std::move(params), std::move(cancellation));
  } catch (const std::exception& error) {
    // The tool failed, not the server: the worker goes on to the next call, so the waiting handler must
    // hear the tool's failure rather than that the server stopped.
    outcome = ToolOutcome(fail(std::string(error.what())));
  }
  done.send(std::move(*outcome));
}

}  // namespace

Task<void> run_tool_worker(ToolQueueReceiver queue, CancellationSignal input_closed, ServeToolCall serve_tool_call) {
  using namespace boost::asio::experimental::awaitable_operators;
  const Executor executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (input_closed.fired()) break;
    auto closing = input_closed.wait();
    auto taking = queue.take();
    auto next = co_await (std::move(closing) || std::move(taking));
    if (input_closed.fired() || next.index() == 0) break;
    std::optional<OneShotReceiver<ToolJob>> item = std::move(std::get<1>(next));
    if (!item) break;

    auto closing_again = input_closed.wait();
    auto receiving = item->receive();
    auto arrived = co_await (std::move(closing_again) || std::move(receiving));
    if (input_closed.fired() || arrived.index() == 0) break;
    std::optional<ToolJob> job = std::move(std::get<1>(arrived));
    if (!job) continue;  // the handler never submitted
    if (job->cancellation.fired() || job->reply.receiver_gone()) continue;

    // The call runs as its own task so that it can be driven to its end after input closes.
    auto [done_sender, done_receiver] = make_one_shot<ToolOutcome>();
    spawn_posted(make_own_strand(executor),
                 run_one_call(serve_tool_call, std::move(job->params), job->cancellation, std::move(done_sender)),
                 "mcp tool call");
    auto closing_during_call = input_closed.wait();
    auto finishing = done_receiver.receive();
    auto ended = co_await (std::move(closing_during_call) || std::move(finishing));
    // The end of input wins a tie with the call's end: its outcome is then discarded like any other.
    if (ended.index() == 1 && !input_closed.fired()) {
      std::optional<ToolOutcome> outcome = std::move(std::get<1>(ended));
      if (outcome) job->reply.send(std::move(*outcome));
      continue;
    }
    job->cancellation.fire();
    if (ended.index() == 0) (void)co_await done_receiver.receive();
    break;
  }
}

// ---- Protocol ----

json server_info() {
  return {{"protocolVersion", std::string(kFirstPerRequestVersion)},
          {"capabilities", {{"tools", json::object()}}},
          {"serverInfo", server_identity()}};
}

std::string negotiate_protocol_version(std::string_view requested) {
  if (!is_per_request_version(requested) && is_supported_version(requested)) return std::string(requested);
  constexpr std::string_view kChosen = "2025-11-25";
  log_debug("mcp",
            "client requested a protocol version unavailable over initialize; falling back to a supported version "
            "(requested {}, chosen {})",
            requested, kChosen);
  return std::string(kChosen);
}

std::vector<std::string> missing_meta_fields(const json& meta) {
  std::vector<std::string> missing;
  const bool object = meta.is_object();
  if (!object || !meta.contains(kProtocolVersionKey) || !meta[kProtocolVersionKey].is_string()) {
    missing.emplace_back(kProtocolVersionKey);
  }
  bool capabilities_ok = object && meta.contains(kClientCapabilitiesKey) && meta[kClientCapabilitiesKey].is_object();
  if (capabilities_ok) {
    for (const char* member : {"roots", "sampling", "elicitation", "experimental", "extensions"}) {
      const json& capabilities = meta[kClientCapabilitiesKey];
      if (capabilities.contains(member) && !capabilities[member].is_object() && !capabilities[member].is_null()) {
        capabilities_ok = false;
      }
    }
  }
  if (!capabilities_ok) missing.emplace_back(kClientCapabilitiesKey);
  return missing;
}

namespace {

RpcError missing_meta_error(const std::vector<std::string>& missing) {
  std::string names;
  for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
  return rpc_error(-32602, "request _meta is missing or has malformed required fields: " + names);
}

bool is_legacy_only_method(const std::string& method) {
  return method == "ping" || method == "resources/subscribe" || method == "resources/unsubscribe";
}

}  // namespace

std::optional<std::string> ProtocolHandler::effective_protocol_version(const RequestContext& context) const {
  if (auto version = meta_protocol_version(context.meta)) return version;
  std::shared_lock lock(peer_mutex_);
  if (peer_info_ && peer_info_->contains("protocolVersion") && (*peer_info_)["protocolVersion"].is_string()) {
    return (*peer_info_)["protocolVersion"].get<std::string>();
  }
  return std::nullopt;
}

Task<RpcResult> ProtocolHandler::handle_request_in_scope(McpMessage request, RequestContext context) {
  const std::string method = request.method();
  if (method == "initialize") {
    const json params = params_of(request.body);
    const auto requested = params.contains("protocolVersion") && params["protocolVersion"].is_string()
                               ? params["protocolVersion"].get<std::string>()
                               : std::string();
    {
      std::unique_lock lock(peer_mutex_);
      peer_info_ = params;
    }
    const std::string negotiated = negotiate_protocol_version(requested);
    json answer = server_info();
    answer["protocolVersion"] = negotiated;
    json peer = params;
    peer["protocolVersion"] = negotiated;
    {
      std::unique_lock lock(peer_mutex_);
      peer_info_ = std::move(peer);
    }
    per_request_mode_ = false;
    co_return answer;
  }

  bool has_peer = false;
  {
    std::shared_lock lock(peer_mutex_);
    has_peer = peer_info_.has_value();
  }
  const auto meta_version = meta_protocol_version(context.meta);
  const bool carries_both = context.meta.is_object() && context.meta.contains(kProtocolVersionKey) &&
                            context.meta.contains(kClientCapabilitiesKey);
  const bool carries_version = context.meta.is_object() && context.meta.contains(kProtocolVersionKey);
  bool checks_apply = per_request_mode_ || !has_peer || carries_both;
  // A bare ping before the handshake is always answered.
  if (method == "ping" && !has_peer && !per_request_mode_ && !carries_version) checks_apply = false;
  if (checks_apply) {
    const auto missing = missing_meta_fields(context.meta);
    if (!missing.empty()) co_return std::unexpected(missing_meta_error(missing));
    if (!has_peer) per_request_mode_ = true;
    if (is_legacy_only_method(method) && meta_version && is_supported_version(*meta_version)) {
      co_return std::unexpected(rpc_error(-32601, "Method not found: " + method));
    }
  }
  co_return co_await handle_mcp_request(std::move(request), std::move(context));
}

Task<RpcResult> ProtocolHandler::handle_mcp_request(McpMessage request, RequestContext context) {
  const std::string method = request.method();
  const auto version = effective_protocol_version(context);
  const auto meta_version = meta_protocol_version(context.meta);
  if (meta_version && !is_supported_version(*meta_version)) {
    RpcError error = rpc_error(-32022, "Unsupported protocol version");
    error.data = json{{"requested", *meta_version}, {"supported", supported_protocol_versions()}};
    co_return std::unexpected(std::move(error));
  }
  const bool legacy = method != "server/discover" && (!meta_version || !is_per_request_version(*meta_version));
  if (!legacy) {
    const auto missing = missing_meta_fields(context.meta);
    if (!missing.empty()) co_return std::unexpected(missing_meta_error(missing));
  }

  json params = take_params(request.body);
  RpcResult result;
  if (method == "server/discover") {
    co_return json{{"supportedVersions", supported_protocol_versions()},
                   {"capabilities", server_info()["capabilities"]},
                   {"resultType", "complete"},
                   {"_meta", {{"io.modelcontextprotocol/serverInfo", server_identity()}}}};
  } else if (is_legacy_only_method(method)) {
    if (!legacy || method != "ping") co_return std::unexpected(method_not_found(method));
    co_return json::object();
  } else if (method == "tools/list") {
    result = handle_tools_list(params, context);
  } else if (method == "tools/call") {
    result = co_await handle_tools_call(std::move(params), std::move(context));
  } else {
    co_return std::unexpected(method_not_found(method));
  }

  if (result) {
    if (version && is_per_request_version(*version)) {
      if (method == "tools/list" && (!result->contains("resultType") || (*result)["resultType"] == "complete")) {
        if (!result->contains("ttlMs")) (*result)["ttlMs"] = 0;
        if (!result->contains("cacheScope")) (*result)["cacheScope"] = "private";
      }
    } else if (result->contains("resultType") && (*result)["resultType"] == "complete") {
      result->erase("resultType");
    }
  }
  co_return result;
}

Task<void> ProtocolHandler::handle_notification(McpMessage notification) {
  // Notifications change nothing here; cancellation is applied by the loop.
  if (notification.method() == "notifications/initialized") log_info("mcp", "client initialized");
  co_return;
}

RpcResult ProtocolHandler::handle_tools_list(const json& params, const RequestContext& context) const {
  if (params.is_object() && params.contains("cursor") && params["cursor"].is_string()) {
    return std::unexpected(rpc_error(-32602, "tools/list does not support pagination cursors"));
  }
  json tools = json::array();
  for (const auto& tool : services_.build_tool_catalog()) {
    auto descriptor = tool_descriptor(tool);
    if (!descriptor) return std::unexpected(descriptor.error());
    tools.push_back(std::move(*descriptor));
  }
  json result = {{"tools", std::move(tools)}, {"resultType", "complete"}};
  if (auto version = effective_protocol_version(context); version && is_per_request_version(*version)) {
    result["ttlMs"] = 0;
    result["cacheScope"] = "private";
  }
  return result;
}

std::expected<json, RpcError> ProtocolHandler::tool_descriptor(const ToolDefinition& tool) const {
  if (!tool.input_schema.is_object()) {
    return std::unexpected(
        rpc_error(-32603, "MCP tool " + tool.name + " has an invalid input schema: expected an object"));
  }
  json descriptor = {{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.input_schema}};
  if (services_.is_read_only_tool && services_.is_read_only_tool(tool.name)) {
    descriptor["annotations"] = {{"readOnlyHint", true}};
  }
  return descriptor;
}

json ProtocolHandler::tool_call_result(const std::string& name, const ToolOutcome& outcome) const {
  if (!outcome) return error_call_result(outcome.error().what());
  if (name == "integrations.call") {
    if (auto result = read_call_result(*outcome)) return *result;
    return error_call_result("Invalid integration tool response");
  }
  if (name.starts_with("computer.")) {
    if (services_.tool_result_content) {
      if (auto result = read_call_result(services_.tool_result_content(name, *outcome))) return *result;
    }
    return error_call_result("Invalid Computer Use response");
  }
  // A tool's text may hold bytes that are not UTF-8 (a file, a page); the call is still answered.
  const std::string text = outcome->is_string() ? outcome->get<std::string>()
                                                : outcome->dump(2, ' ', false, json::error_handler_t::replace);
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"resultType", "complete"}};
}

Task<RpcResult> ProtocolHandler::handle_tools_call(json params, RequestContext context) const {
  using namespace boost::asio::experimental::awaitable_operators;
  if (context.cancellation.fired()) co_return std::unexpected(rpc_error(-32603, "Tool call cancelled"));
  if (!context.admission) {
    co_return std::unexpected(rpc_error(-32603, "MCP tool request has no execution admission"));
  }
  auto name_member = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name_member == params.end() || !name_member->is_string()) {
    co_return std::unexpected(rpc_error(-32602, "tools/call requires a string 'name'"));
  }
  if (auto arguments = params.find("arguments");
      arguments != params.end() && !arguments->is_object() && !arguments->is_null()) {
    co_return std::unexpected(rpc_error(-32602, "tools/call 'arguments' must be an object"));
  }
  const std::string name = name_member->get<std::string>();
  if (context.admission->rejection) {
    const ToolOutcome refused = fail(*context.admission->rejection);
    co_return tool_call_result(name, refused);
  }
  auto [reply_sender, reply_receiver] = make_one_shot<ToolOutcome>();
  ToolJob job{std::move(params), context.cancellation, std::move(reply_sender)};
  if (auto submitted = submit_tool_job(*context.admission->slot, std::move(job)); !submitted) {
    co_return std::unexpected(submitted.error());
  }
  auto cancelled = context.cancellation.wait();
  auto replied = reply_receiver.receive();
  auto woke = co_await (std::move(cancelled) || std::move(replied));
  if (context.cancellation.fired() || woke.index() == 0) {
    co_return std::unexpected(rpc_error(-32603, "Tool call cancelled"));
  }
  std::optional<ToolOutcome> outcome = std::move(std::get<1>(woke));
  if (!outcome) {
    const ToolOutcome stopped = fail(std::string("MCP server stopped"));
    co_return tool_call_result(name, stopped);
  }
  co_return tool_call_result(name, *outcome);
}

// ---- The mode ----

namespace {

Task<void> serve_on_stdio(std::shared_ptr<ProtocolHandler> handler, CancellationSignal& shutdown,
                          CancellationSignal& input_closed, ToolQueueSender queue, std::unique_ptr<ByteReader> reader,
                          std::unique_ptr<ByteWriter> writer, ServerTimings timings) {
  auto guard = std::make_unique<OutputStallGuard>(std::move(writer), timings.output_stall_limit, shutdown);
  auto stdio = std::make_unique<StdioTransport>(std::move(reader), std::move(guard));
  auto shutdown_layer = std::make_unique<ShutdownTransport>(std::move(stdio), input_closed, shutdown, timings);
  std::shared_ptr<McpTransport> transport =
      std::make_shared<ToolQueueTransport>(std::move(shutdown_layer), std::move(queue));
  ServerService service;
  service.handle_request = [handler](McpMessage request, RequestContext context) {
    return handler->handle_request_in_scope(std::move(request), std::move(context));
  };
  service.handle_notification = [handler](McpMessage notification) {
    return handler->handle_notification(std::move(notification));
  };
  try {
    (void)co_await run_request_loop(std::move(transport), std::move(service), shutdown, timings);
  } catch (const std::exception& e) {
    print_stderr_line(std::string("tavrin-mcp: ") + e.what());
  }
  shutdown.fire();
}

}  // namespace

namespace {

Task<void> run_mcp_server_on_strand(ServerServices services, std::unique_ptr<ByteReader> reader,
                                    std::unique_ptr<ByteWriter> writer, ServerTimings timings) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [queue_sender, queue_receiver] = make_bounded_queue<OneShotReceiver<ToolJob>>(kToolQueueCapacity);
  CancellationSignal shutdown;
  CancellationSignal input_closed = shutdown.child();
  ServeToolCall serve_tool_call = services.serve_tool_call;
  std::shared_ptr<BridgeBackgroundTasks> bridge_tasks = services.bridge_tasks;
  auto handler = std::make_shared<ProtocolHandler>(std::move(services));
  auto serving = serve_on_stdio(handler, shutdown, input_closed, std::move(queue_sender), std::move(reader),
                                std::move(writer), timings);
  auto working = run_tool_worker(std::move(queue_receiver), input_closed, std::move(serve_tool_call));
  co_await (std::move(serving) && std::move(working));
  if (bridge_tasks) co_await bridge_tasks->drain(timings.bridge_drain);
}

}  // namespace

Task<void> run_mcp_server(ServerServices services, std::unique_ptr<ByteReader> reader,
                          std::unique_ptr<ByteWriter> writer, ServerTimings timings) {
  // The join and its races run on one strand; requests and the tool call run on strands of their own.
  auto strand = make_own_strand(co_await boost::asio::this_coro::executor);
  auto serving = run_mcp_server_on_strand(std::move(services), std::move(reader), std::move(writer), timings);
  co_await await_on(strand, std::move(serving));
}

}  // namespace tavrin::mcp
