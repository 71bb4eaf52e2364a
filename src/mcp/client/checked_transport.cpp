#include "mcp/client/checked_transport.hpp"

#include <algorithm>

namespace tavrin::mcp::client {

using nlohmann::json;

namespace {
namespace checked_transport_impl {

constexpr const char* kDiscoveryIdPrefix = "tavrin-probe-discover-";

const json* result_member(const json& message, const char* key) {
  auto result = message.find("result");
  if (result == message.end() || !result->is_object()) return nullptr;
  auto it = result->find(key);
  return it == result->end() ? nullptr : &*it;
}

// The typed reading of results: each kind by the members it cannot do without.
bool is_discovery_result(const json& message) {
  const json* versions = result_member(message, "supportedVersions");
  return versions && versions->is_array();
}
bool is_initialize_result(const json& message) {
  const json* version = result_member(message, "protocolVersion");
  const json* capabilities = result_member(message, "capabilities");
  const json* info = result_member(message, "serverInfo");
  return version && version->is_string() && capabilities && capabilities->is_object() && info && info->is_object();
}
// A page whose next cursor is no text names more tools that cannot be asked for; it is no tool list, rather
// than the last page of one.
bool is_tools_list_result(const json& message) {
  const json* tools = result_member(message, "tools");
  const json* cursor = result_member(message, "nextCursor");
  return tools && tools->is_array() && (!cursor || cursor->is_null() || cursor->is_string());
}

}  // namespace checked_transport_impl
}  // namespace

using namespace checked_transport_impl;

const std::vector<std::string>& discovery_versions() {
  static const std::vector<std::string> versions = {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};
  return versions;
}

bool is_legacy_protocol_version(std::string_view version) {
  const auto& versions = discovery_versions();
  return std::find(versions.begin() + 1, versions.end(), version) != versions.end();
}

std::optional<std::string> choose_discovered_version(const json& supported_versions) {
  if (!supported_versions.is_array()) return std::nullopt;
  for (const auto& version : discovery_versions()) {
    for (const auto& offered : supported_versions) {
      if (offered.is_string() && offered.get_ref<const std::string&>() == version) return version;
    }
  }
  return std::nullopt;
}

bool is_per_request_version(std::string_view version) { return version.size() == 10 && version >= "2026-07-28"; }

std::optional<std::string> recorded_check_failure(ProbeState& state) {
  std::lock_guard lock(state.mutex);
  return state.check_failure;
}

CheckedTransport::CheckedTransport(std::unique_ptr<mcp::McpTransport> inner, std::shared_ptr<ProbeState> state)
    : inner_(std::move(inner)), state_(std::move(state)) {}

Task<Status> CheckedTransport::send(json message) {
  if (message_kind(message) == MessageKind::request) {
    const std::string method = message["method"].get<std::string>();
    std::optional<Kind> kind;
    if (method == "server/discover") kind = Kind::discovery;
    if (method == "initialize") kind = Kind::initialize;
    if (method == "tools/list") kind = Kind::tools_list;
    if (auto assigned = message_id(message); kind && assigned) {
      RequestId wire = *assigned;
      if (*kind == Kind::discovery) {
        wire = std::string(kDiscoveryIdPrefix) + id_text(*assigned);
        message["id"] = id_json(wire);
      }
      std::lock_guard lock(pending_mutex_);
      pending_ = Pending{*kind, std::move(*assigned), std::move(wire)};
    }
  }
  co_return co_await inner_->send(std::move(message));
}

std::optional<std::string> CheckedTransport::check(const Pending* pending, const json& message) const {
  if (!pending) return "Unsolicited MCP response";
  auto id = message.find("id");
  if (id == message.end() || !id_matches(pending->wire, *id)) return "MCP response ID did not match the pending request";
  if (!message.contains("result")) return std::nullopt;
  switch (pending->kind) {
    case Kind::discovery:
      if (!is_discovery_result(message)) break;
      if (const json* type = result_member(message, "resultType"); !type || *type != "complete") {
        return "server/discover returned a non-complete result";
      }
      return std::nullopt;
    case Kind::initialize: {
      if (!is_initialize_result(message)) break;
      const auto& version = message["result"]["protocolVersion"].get_ref<const std::string&>();
      if (!is_legacy_protocol_version(version)) return "initialize selected an unsupported legacy protocol";
      return std::nullopt;
    }
    case Kind::tools_list:
      if (!is_tools_list_result(message)) break;
      if (const json* type = result_member(message, "resultType"); type && *type != "complete") {
        return "tools/list returned a non-complete result";
      }
      return std::nullopt;
  }
  return "MCP response result did not match the requested method";
}

Task<std::optional<mcp::McpMessage>> CheckedTransport::receive() {
  std::optional<mcp::McpMessage> message = co_await inner_->receive();
  if (!message) co_return message;
  const auto kind = message_kind(message->body);
  if (kind != MessageKind::response && kind != MessageKind::error_response) co_return message;
  std::optional<Pending> pending;
  {
    std::lock_guard lock(pending_mutex_);
    pending = std::exchange(pending_, std::nullopt);
  }
  if (auto failure = check(pending ? &*pending : nullptr, message->body)) {
    std::lock_guard lock(state_->mutex);
    state_->check_failure = std::move(*failure);
    co_return std::nullopt;
  }
  message->body["id"] = id_json(pending->assigned);
  co_return message;
}

Task<void> CheckedTransport::close() { co_await inner_->close(); }

std::unique_ptr<CheckedTransport> take_returned(ReturnSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return std::move(slot.held);
}

ReturningTransport::ReturningTransport(std::unique_ptr<CheckedTransport> inner, std::shared_ptr<ReturnSlot> slot)
    : inner_(std::move(inner)), slot_(std::move(slot)) {}

ReturningTransport::~ReturningTransport() {
  if (!inner_) return;
  std::unique_ptr<CheckedTransport> earlier;
  std::lock_guard lock(slot_->mutex);
  // Declared before the lock, so the transport it replaces is dropped after the lock is released.
  earlier = std::exchange(slot_->held, std::move(inner_));
}

Task<std::optional<mcp::McpMessage>> ReturningTransport::receive() {
  if (!inner_) co_return std::nullopt;
  co_return co_await inner_->receive();
}

Task<Status> ReturningTransport::send(json message) {
  if (!inner_) co_return fail("MCP transport is unavailable", "io");
  co_return co_await inner_->send(std::move(message));
}

Task<void> ReturningTransport::close() {
  if (!inner_) co_return;
  co_await inner_->close();
}

}  // namespace tavrin::mcp::client
