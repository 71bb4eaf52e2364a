#include "mcp/client/client_session.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/channels.hpp"
#include "core/log.hpp"
#include "core/signal_race.hpp"
#include "core/text.hpp"
#include "mcp/client/jsonrpc.hpp"

namespace tavrin::mcp::client {

using nlohmann::json;

struct ClientSession::State {
  std::shared_ptr<mcp::McpTransport> transport;
  ClientIdentity identity;
  bool per_request = false;
  std::string protocol_version;
  std::atomic<std::int64_t> next_id{0};
  CancellationSignal token;
  CancellationSignal finished;

  std::mutex mutex;
  std::map<std::string, OneShotSender<json>> pending;  // guarded by mutex; keyed by id_text
  bool ended = false;                                  // guarded by mutex
};

namespace {
namespace client_session_impl {

constexpr const char* kServerInfoKey = "io.modelcontextprotocol/serverInfo";

json request_meta(const ClientIdentity& identity, std::string_view version) {
  return {{"io.modelcontextprotocol/protocolVersion", version},
          {"io.modelcontextprotocol/clientInfo", {{"name", identity.name}, {"version", identity.version}}},
          {"io.modelcontextprotocol/clientCapabilities", identity.capabilities}};
}

// What the default client answers to a request of the server.
json answer_server_request(const json& request) {
  if (request["method"] == "ping") return result_message(request["id"], json::object());
  return error_message(request["id"], -32601, "Method not found");
}

using Answer = std::expected<json, HandshakeFailure>;

// Sends one handshake request and reads until its answer, answering the server's own requests meanwhile.
Task<Answer> exchange(mcp::McpTransport& transport, std::int64_t id, std::string method, json params) {
  json request = request_message(RequestId(id), method, std::move(params));
  Status sent = co_await transport.send(std::move(request));
  if (!sent) co_return std::unexpected(HandshakeFailure{HandshakeFailureKind::send_failed, 0, sent.error()});
  for (;;) {
    std::optional<mcp::McpMessage> message = co_await transport.receive();
    if (!message) co_return std::unexpected(HandshakeFailure{HandshakeFailureKind::closed});
    const json& body = message->body;
    const auto kind = message_kind(body);
    if (kind == MessageKind::notification) continue;
    if (kind == MessageKind::request) {
      json reply = answer_server_request(body);
      (void)co_await transport.send(std::move(reply));
      continue;
    }
    if (!id_matches(RequestId(id), body.value("id", json()))) {
      co_return std::unexpected(HandshakeFailure{HandshakeFailureKind::unexpected});
    }
    if (kind == MessageKind::error_response) {
      co_return std::unexpected(HandshakeFailure{HandshakeFailureKind::rpc_error, body["error"]["code"].get<std::int64_t>()});
    }
    co_return body["result"];
  }
}

using Handshake = std::expected<PeerInfo, HandshakeFailure>;

Task<Handshake> legacy_handshake(mcp::McpTransport& transport, const ClientIdentity& identity, std::string version,
                                 std::int64_t& next_id) {
  json params = {{"protocolVersion", version},
                 {"capabilities", identity.capabilities},
                 {"clientInfo", {{"name", identity.name}, {"version", identity.version}}}};
  Task<Answer> asking = exchange(transport, next_id++, "initialize", std::move(params));
  Answer answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  const json& result = *answer;
  if (!result.is_object() || !result.contains("protocolVersion") || !result["protocolVersion"].is_string()) {
    co_return std::unexpected(HandshakeFailure{HandshakeFailureKind::unexpected});
  }
  PeerInfo peer{.protocol_version = result["protocolVersion"].get<std::string>(),
                .capabilities = result.value("capabilities", json::object()),
                .server_info = result.value("serverInfo", json::object()),
                .per_request = false};
  json notification = notification_message("notifications/initialized");
  Status initialized = co_await transport.send(std::move(notification));
  if (!initialized) co_return std::unexpected(HandshakeFailure{HandshakeFailureKind::send_failed});
  co_return peer;
}

Task<Handshake> discovery_handshake(mcp::McpTransport& transport, const ClientIdentity& identity,
                                    std::int64_t& next_id) {
  json params = {{"_meta", request_meta(identity, discovery_versions().front())}};
  Task<Answer> asking = exchange(transport, next_id++, "server/discover", std::move(params));
  Answer answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  const json& result = *answer;
  auto chosen = choose_discovered_version(result.value("supportedVersions", json()));
  if (!chosen) co_return std::unexpected(HandshakeFailure{HandshakeFailureKind::no_common_version});
  // A server that discovers but speaks only legacy versions is met with `initialize` at its best one.
  if (!is_per_request_version(*chosen)) {
    Task<Handshake> initializing = legacy_handshake(transport, identity, *chosen, next_id);
    co_return co_await std::move(initializing);
  }
  json info = result.value("serverInfo", json::object());
  if (auto meta = result.find("_meta"); meta != result.end() && meta->is_object() && meta->contains(kServerInfoKey)) {
    info = (*meta)[kServerInfoKey];
  }
  co_return PeerInfo{.protocol_version = *chosen,
                     .capabilities = result.value("capabilities", json::object()),
                     .server_info = std::move(info),
                     .per_request = true};
}

Task<void> run_loop(std::shared_ptr<ClientSession::State> state) {
  for (;;) {
    auto receiving = state->transport->receive();
    auto received = co_await unless_fired(std::move(receiving), state->token);
    if (!received || !*received) break;
    json body = std::move((*received)->body);
    const auto kind = message_kind(body);
    if (kind == MessageKind::response || kind == MessageKind::error_response) {
      auto id = message_id(body);
      if (!id) continue;
      std::optional<OneShotSender<json>> waiter;
      {
        std::lock_guard lock(state->mutex);
        if (auto it = state->pending.find(id_text(*id)); it != state->pending.end()) {
          waiter.emplace(std::move(it->second));
          state->pending.erase(it);
        }
      }
      if (waiter) waiter->send(std::move(body));
    } else if (kind == MessageKind::request) {
      // A server that floods requests without reading its input fills the pipe, and the answer's write
      // would then wait for ever: raced against the cancel, so a close still ends the loop at once.
      json reply = answer_server_request(body);
      auto answering = state->transport->send(std::move(reply));
      (void)co_await unless_fired(std::move(answering), state->token);
    }
    // Notifications change nothing here.
  }
  state->token.fire();
  {
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->pending.clear();  // each waiter learns that no answer will come
  }
  co_await state->transport->close();
  state->finished.fire();
}

// Sent in the background once its request was abandoned; the outcome goes nowhere.
Task<void> notify_request_cancelled(std::shared_ptr<ClientSession::State> state, json id, CancelNotice notice) {
  json message = notification_message("notifications/cancelled",
                                      {{"requestId", std::move(id)}, {"reason", std::move(notice.reason)}});
  // Given up at the close too: a notice stuck on a full pipe must not hold the transport's close.
  auto sending = unless_fired(state->transport->send(std::move(message)), state->token);
  (void)co_await with_timeout(std::move(sending), notice.limit);
}

// Armed while a request waits for its answer. Dropped armed (the waiting coroutine was cancelled or
// destroyed), it forgets the waiter and, when asked to, starts the cancellation notice without blocking
// the dropping thread.
class AbandonGuard {
 public:
  AbandonGuard(std::shared_ptr<ClientSession::State> state, RequestId id, std::optional<CancelNotice> notice,
               Executor executor)
      : state_(std::move(state)), id_(std::move(id)), notice_(std::move(notice)), executor_(std::move(executor)) {}
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  ~AbandonGuard() {
    if (!armed_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->pending.erase(id_text(id_));
    }
    if (!notice_) return;
    // Posted, never run inline: the drop may be part of unwinding the cancelled wait. A context that is
    // shutting down destroys the posted notice unrun.
    try {
      spawn_posted(executor_, notify_request_cancelled(state_, id_json(id_), std::move(*notice_)),
                   "mcp cancellation notice");
    } catch (const std::exception& error) {
      log_warn("mcp-client", "the cancellation notice could not be started: {}", error.what());
    }
  }
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<ClientSession::State> state_;
  RequestId id_;
  std::optional<CancelNotice> notice_;
  Executor executor_;
  bool armed_ = true;
};

}  // namespace client_session_impl
}  // namespace

using namespace client_session_impl;

std::string describe_connect_error(const HandshakeFailure& failure) {
  switch (failure.kind) {
    case HandshakeFailureKind::closed: return "MCP connection closed before startup completed";
    case HandshakeFailureKind::send_failed: return "MCP request could not be sent; check the endpoint and server availability";
    case HandshakeFailureKind::rpc_error: return "JSON-RPC error " + std::to_string(failure.code);
    case HandshakeFailureKind::no_common_version: return "no compatible MCP protocol version";
    case HandshakeFailureKind::cancelled: return "MCP connection cancelled";
    case HandshakeFailureKind::unexpected: break;
  }
  return "server did not return the expected MCP connection response";
}

std::string describe_tools_list_error(const RequestFailure& failure) {
  switch (failure.kind) {
    case RequestFailureKind::rpc_error: return "tools/list rejected with JSON-RPC error " + std::to_string(failure.code);
    case RequestFailureKind::cancelled: return "tools/list cancelled";
    case RequestFailureKind::timed_out: return "tools/list timed out";
    case RequestFailureKind::other: break;
  }
  return "tools/list request failed";
}

std::string connection_error_text(std::string text, ProbeState& state) {
  if (auto recorded = recorded_check_failure(state)) text += ": " + *recorded;
  return text;
}

std::shared_ptr<ClientSession> ClientSession::start(std::unique_ptr<mcp::McpTransport> transport, PeerInfo peer,
                                                    ClientIdentity identity, std::int64_t next_id,
                                                    CancellationSignal token, const Executor& executor) {
  auto state = std::make_shared<State>();
  state->transport = std::move(transport);
  state->identity = std::move(identity);
  state->per_request = peer.per_request;
  state->protocol_version = peer.protocol_version;
  state->next_id = next_id;
  state->token = std::move(token);
  spawn(executor, run_loop(state), "mcp client session");
  return std::make_shared<ClientSession>(std::move(state), std::move(peer));
}

ClientSession::~ClientSession() { state_->token.fire(); }

bool ClientSession::open() const { return !state_->token.fired(); }

Task<std::expected<json, RequestFailure>> ClientSession::request(std::string method, json params,
                                                                std::optional<CancelNotice> on_abandon) {
  auto state = state_;
  const RequestId id(state->next_id++);
  if (state->per_request) {
    if (!params.is_object()) params = json::object();
    params["_meta"] = request_meta(state->identity, state->protocol_version);
  }
  auto [sender, receiver] = make_one_shot<json>();
  {
    std::lock_guard lock(state->mutex);
    if (state->ended) co_return std::unexpected(RequestFailure{});
    state->pending.emplace(id_text(id), std::move(sender));
  }
  // A wait given up by its caller (a time-out or a cancellation around it) wakes here as a plain failure;
  // the guard then stays armed and tells the server once this frame ends.
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  auto given_up = [&cancellation] { return cancellation.cancelled() != boost::asio::cancellation_type::none; };
  AbandonGuard guard(state, id, std::move(on_abandon), co_await boost::asio::this_coro::executor);
  json message = request_message(id, method, std::move(params));
  // A send that cannot get out (a server that stopped reading) ends with the session's close, like a
  // request still waiting for its answer.
  auto sending = state->transport->send(std::move(message));
  std::optional<Status> delivered = co_await unless_fired(std::move(sending), state->token);
  if (!delivered) {
    if (given_up()) co_return std::unexpected(RequestFailure{.kind = RequestFailureKind::cancelled});
    guard.disarm();
    std::lock_guard lock(state->mutex);
    state->pending.erase(id_text(id));
    co_return std::unexpected(RequestFailure{});
  }
  Status sent = std::move(*delivered);
  if (!sent) {
    if (given_up()) co_return std::unexpected(RequestFailure{.kind = RequestFailureKind::cancelled});
    guard.disarm();
    std::lock_guard lock(state->mutex);
    state->pending.erase(id_text(id));
    co_return std::unexpected(RequestFailure{.kind = RequestFailureKind::other, .send_error = sent.error()});
  }
  std::optional<json> answer = co_await receiver.receive();
  if (!answer && given_up()) co_return std::unexpected(RequestFailure{.kind = RequestFailureKind::cancelled});
  guard.disarm();
  if (!answer) co_return std::unexpected(RequestFailure{});
  if (message_kind(*answer) == MessageKind::error_response) {
    json error = (*answer)["error"];
    const std::int64_t code = error.value("code", std::int64_t{0});
    co_return std::unexpected(RequestFailure{RequestFailureKind::rpc_error, code, std::move(error)});
  }
  co_return std::move((*answer)["result"]);
}

Task<void> ClientSession::close(std::chrono::steady_clock::duration limit) {
  Status waited = co_await close_within(limit);
  if (!waited) log_warn("mcp-probe", "the MCP client did not stop within its close limit");
}

Task<Status> ClientSession::close_within(std::chrono::steady_clock::duration limit) {
  auto state = state_;
  state->token.fire();
  Task<void> finishing = state->finished.wait();
  Status waited = co_await with_timeout(std::move(finishing), limit);
  // A wait its caller gave up ends without the loop having ended: that is no close either.
  if (waited && !state->finished.fired()) co_return fail("the MCP client is still closing", "timeout");
  co_return waited;
}

Task<Result<std::shared_ptr<ClientSession>>> connect_with_discovery(
    ClientIdentity identity, std::unique_ptr<ReturningTransport> transport, std::shared_ptr<ReturnSlot> slot,
    CancellationSignal token, Executor executor) {
  std::int64_t next_id = 0;
  CancellationSignal attempt = token.child();
  auto discovering = discovery_handshake(*transport, identity, next_id);
  std::optional<Handshake> discovered = co_await unless_fired(std::move(discovering), attempt);
  if (!discovered) co_return fail("MCP connection cancelled");
  if (*discovered) {
    co_return ClientSession::start(std::move(transport), std::move(**discovered), std::move(identity), next_id,
                                   token.child(), executor);
  }
  const HandshakeFailure first = discovered->error();
  const bool fallback = first.kind == HandshakeFailureKind::rpc_error && (first.code < -32022 || first.code > -32020);
  if (!fallback) co_return fail(describe_connect_error(first));

  const std::string discovery_text = describe_connect_error(first);
  transport.reset();  // hands the connection to the slot
  std::unique_ptr<CheckedTransport> returned = take_returned(*slot);
  if (!returned) co_return fail("MCP transport was not returned after discovery");
  transport = std::make_unique<ReturningTransport>(std::move(returned), slot);
  auto initializing = legacy_handshake(*transport, identity, identity.protocol_version, next_id);
  std::optional<Handshake> initialized = co_await unless_fired(std::move(initializing), token);
  std::string legacy_text;
  if (!initialized) {
    legacy_text = describe_connect_error(HandshakeFailure{HandshakeFailureKind::cancelled});
  } else if (*initialized) {
    co_return ClientSession::start(std::move(transport), std::move(**initialized), std::move(identity), next_id,
                                   token.child(), executor);
  } else {
    legacy_text = describe_connect_error(initialized->error());
  }
  co_return fail("server/discover was rejected (" + discovery_text + "); legacy initialize failed (" +
                            legacy_text + "). Check the MCP endpoint and supported protocols");
}

Task<std::expected<std::shared_ptr<ClientSession>, HandshakeFailure>> connect_with_initialize(
    ClientIdentity identity, std::unique_ptr<mcp::McpTransport> transport, CancellationSignal token,
    Executor executor) {
  std::int64_t next_id = 0;
  auto initializing = legacy_handshake(*transport, identity, identity.protocol_version, next_id);
  std::optional<Handshake> initialized = co_await unless_fired(std::move(initializing), token);
  if (!initialized) co_return std::unexpected(HandshakeFailure{HandshakeFailureKind::cancelled});
  if (!*initialized) co_return std::unexpected(initialized->error());
  const auto& versions = discovery_versions();
  if (std::find(versions.begin(), versions.end(), (*initialized)->protocol_version) == versions.end()) {
    co_return std::unexpected(HandshakeFailure{HandshakeFailureKind::no_common_version});
  }
  co_return ClientSession::start(std::move(transport), std::move(**initialized), std::move(identity), next_id,
                                 token.child(), executor);
}

Task<Status> list_all_tools(ClientSession& session, std::vector<ProbeToolSummary>& tools,
                                                      std::set<std::string>& names_seen,
                                                      std::set<std::string>& cursors_seen, ProbeState& state) {
  std::optional<std::string> cursor;
  std::size_t requests = 0;
  for (;;) {
    ++requests;
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    auto listing = session.request("tools/list", std::move(params));
    auto page = co_await std::move(listing);
    if (!page) co_return fail(connection_error_text(describe_tools_list_error(page.error()), state));
    const json& listed = (*page)["tools"];
    if (tools.size() + listed.size() > kMaxTools) {
      co_return fail("tools/list exceeded the " + std::to_string(kMaxTools) + "-tool probe limit");
    }
    std::vector<ProbeToolSummary> accepted;
    for (const json& tool : listed) {
      const json name = tool.is_object() ? tool.value("name", json()) : json();
      const bool blank = !name.is_string() || trim_unicode_space(name.get_ref<const std::string&>()).empty();
      if (blank || !names_seen.insert(name.get<std::string>()).second) {
        co_return fail("tools/list returned an empty or duplicate tool name");
      }
      ProbeToolSummary summary{.name = name.get<std::string>(), .description = std::nullopt};
      if (auto description = tool.find("description"); description != tool.end() && description->is_string()) {
        summary.description = description->get<std::string>();
      }
      accepted.push_back(std::move(summary));
    }
    for (auto& summary : accepted) tools.push_back(std::move(summary));
    auto next = page->find("nextCursor");
    if (next == page->end() || !next->is_string()) co_return Status{};
    if (!cursors_seen.insert(next->get<std::string>()).second) {
      co_return fail("tools/list returned a repeated pagination cursor");
    }
    if (requests >= kMaxToolPages) {
      co_return fail("tools/list exceeded the " + std::to_string(kMaxToolPages) + "-page probe limit");
    }
    cursor = next->get<std::string>();
  }
}

}  // namespace tavrin::mcp::client
