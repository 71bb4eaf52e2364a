// The MCP client: the start-up handshake (discovery first, the legacy `initialize` as fallback), the
// session's message loop over a transport, and the paginated tool listing with its limits.
//
//   auto session = co_await connect_with_discovery(identity, std::move(transport), slot, stop, executor);
//   if (!session) co_return failure(session.error());
//   Status listed = co_await list_all_tools(**session, tools, names, cursors, *state);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/cancellation.hpp"
#include "mcp/client/checked_transport.hpp"
#include "mcp/client/probe_result.hpp"
#include "mcp/server_transport.hpp"

namespace tavrin::mcp::client {

// Who the client says it is in the handshake.
struct ClientIdentity {
  std::string name = {};
  std::string version = {};
  std::string protocol_version = {};  // offered by the legacy `initialize`
  nlohmann::json capabilities = nlohmann::json::object();
};

// What the server said about itself in the handshake.
struct PeerInfo {
  std::string protocol_version = {};
  nlohmann::json capabilities = nlohmann::json::object();
  nlohmann::json server_info = nlohmann::json::object();
  bool per_request = false;  // every request names the version in its _meta
};

enum class HandshakeFailureKind { closed, send_failed, rpc_error, no_common_version, cancelled, unexpected };
struct HandshakeFailure {
  HandshakeFailureKind kind = HandshakeFailureKind::unexpected;
  std::int64_t code = 0;                 // rpc_error
  std::optional<Error> send_error = {};  // send_failed: the transport's error
};
std::string describe_connect_error(const HandshakeFailure& failure);

enum class RequestFailureKind { rpc_error, cancelled, timed_out, other };
struct RequestFailure {
  RequestFailureKind kind = RequestFailureKind::other;
  std::int64_t code = 0;                 // rpc_error
  nlohmann::json error = {};             // rpc_error: the server's error object
  std::optional<Error> send_error = {};  // other: the transport's error, when the send failed
};
std::string describe_tools_list_error(const RequestFailure& failure);

// What a request abandoned before its answer (its waiter timed out or was cancelled) tells the server:
// `notifications/cancelled` naming the request, with this reason, given up after `limit`.
struct CancelNotice {
  std::string reason = {};
  std::chrono::milliseconds limit{2000};
};

// One running session: its loop reads everything the server sends, answers the server's requests with the
// default client behaviour (a `ping` gets an empty result, anything else "Method not found"), completes the
// program's requests and, once the input ends or the session is cancelled, closes the transport once.
class ClientSession {
 public:
  struct State;
  ClientSession(std::shared_ptr<State> state, PeerInfo peer) : state_(std::move(state)), peer_(std::move(peer)) {}
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  static std::shared_ptr<ClientSession> start(std::unique_ptr<mcp::McpTransport> transport, PeerInfo peer,
                                              ClientIdentity identity, std::int64_t next_id,
                                              CancellationSignal token, const Executor& executor);

  const PeerInfo& peer() const { return peer_; }
  // The loop still runs: neither cancelled nor ended by its transport.
  bool open() const;
  // Sends one request and waits for its answer; a request still pending when the loop ends fails. With
  // `on_abandon`, dropping the wait before the answer sends that notice from a task of its own.
  Task<std::expected<nlohmann::json, RequestFailure>> request(std::string method, nlohmann::json params,
                                                              std::optional<CancelNotice> on_abandon = std::nullopt);
  // Stops the loop and waits for it at most `limit` (a warning is logged when it takes longer).
  Task<void> close(std::chrono::steady_clock::duration limit);
  // The same, failing with code "timeout" when the loop has not ended within `limit`.
  [[nodiscard]] Task<Status> close_within(std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<State> state_;
  PeerInfo peer_;
};

// The client's handshake over `transport`: discovery, and the legacy `initialize` over the same connection
// (taken back from `slot`) when the server answers discovery with a JSON-RPC error other than -32020 to
// -32022. The failure is the one-sentence text the user sees.
Task<Result<std::shared_ptr<ClientSession>>> connect_with_discovery(
    ClientIdentity identity, std::unique_ptr<ReturningTransport> transport, std::shared_ptr<ReturnSlot> slot,
    CancellationSignal token, Executor executor);

// The plain handshake: `initialize` at `identity.protocol_version`, accepted when the server answers with
// one of discovery_versions(), then `notifications/initialized`.
Task<std::expected<std::shared_ptr<ClientSession>, HandshakeFailure>> connect_with_initialize(
    ClientIdentity identity, std::unique_ptr<mcp::McpTransport> transport, CancellationSignal token,
    Executor executor);

inline constexpr std::size_t kMaxToolPages = 32;
inline constexpr std::size_t kMaxTools = 4096;

// Every page of `tools/list` appended to `tools`, in order; on failure the tools read so far stay. The
// failure text of a request ends with ": " and the recorded check failure when `state` holds one.
Task<Status> list_all_tools(ClientSession& session, std::vector<ProbeToolSummary>& tools,
                                                      std::set<std::string>& names_seen,
                                                      std::set<std::string>& cursors_seen, ProbeState& state);

// `text` + ": " + the recorded check failure, when there is one.
std::string connection_error_text(std::string text, ProbeState& state);

}  // namespace tavrin::mcp::client
