// The two wrappers every probe connection runs through. CheckedTransport lets a response through only when
// it answers the one handshake or tool-listing request in flight with a result of the right kind, and
// otherwise records why and ends the input. ReturningTransport hands its inner transport to a return slot
// when it is dropped, so that a failed handshake leaves the connection for a second one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/client/jsonrpc.hpp"
#include "mcp/server_transport.hpp"

namespace tavrin::mcp::client {

// The versions the client accepts, newest first; all but the first are the legacy ones, the only ones an
// `initialize` answer may select.
const std::vector<std::string>& discovery_versions();
bool is_legacy_protocol_version(std::string_view version);
// The first version of discovery_versions() that a discovery answer's `supportedVersions` lists.
std::optional<std::string> choose_discovered_version(const nlohmann::json& supported_versions);
// Whether a session of `version` names its protocol version in every request.
bool is_per_request_version(std::string_view version);

// Shared by the checks of one connection and its connection code.
struct ProbeState {
  std::mutex mutex;
  std::optional<std::string> check_failure;  // guarded by mutex: the reason of the last failed check
};
std::optional<std::string> recorded_check_failure(ProbeState& state);

class CheckedTransport final : public mcp::McpTransport {
 public:
  CheckedTransport(std::unique_ptr<mcp::McpTransport> inner, std::shared_ptr<ProbeState> state);
  Task<std::optional<mcp::McpMessage>> receive() override;
  Task<Status> send(nlohmann::json message) override;
  Task<void> close() override;

 private:
  enum class Kind { discovery, initialize, tools_list };
  struct Pending {
    Kind kind;
    RequestId assigned;
    RequestId wire;
  };
  // The reason a response fails; nothing when it passes.
  std::optional<std::string> check(const Pending* pending, const nlohmann::json& message) const;

  std::unique_ptr<mcp::McpTransport> inner_;
  std::shared_ptr<ProbeState> state_;
  // Sends and receives may run on different threads of the runtime.
  std::mutex pending_mutex_;
  std::optional<Pending> pending_;  // guarded by pending_mutex_
};

struct ReturnSlot {
  std::mutex mutex;
  std::unique_ptr<CheckedTransport> held;  // guarded by mutex
};
std::unique_ptr<CheckedTransport> take_returned(ReturnSlot& slot);

class ReturningTransport final : public mcp::McpTransport {
 public:
  ReturningTransport(std::unique_ptr<CheckedTransport> inner, std::shared_ptr<ReturnSlot> slot);
  ~ReturningTransport() override;
  Task<std::optional<mcp::McpMessage>> receive() override;
  // Fails with "MCP transport is unavailable" once the inner transport is gone.
  Task<Status> send(nlohmann::json message) override;
  Task<void> close() override;

 private:
  std::unique_ptr<CheckedTransport> inner_;
  std::shared_ptr<ReturnSlot> slot_;
};

}  // namespace tavrin::mcp::client
