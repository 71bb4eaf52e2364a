// The JSON-RPC client of one running app-server: one compact JSON object per line on the child's standard
// streams, requests numbered from 0, replies matched to their callers, and the runtime's own requests and
// notifications routed to the agent thread they name. One client per runtime generation; a closed client
// never reopens.
//
//   auto [client, reader] = start_app_server_client(executor, std::move(out), std::move(in), generation);
//   nlohmann::json params = {{"threadId", id}};
//   auto reply = co_await app_server_request(*client, "thread/read", std::move(params));
//   if (!reply) log(call_error_text(reply.error()));
//   AppServerEventReceiver events = subscribe_thread_events(*client, id);
//   while (auto event = co_await events.next()) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::codex {

// The error object of a reply.
struct RpcError {
  int64_t code = 0;
  std::string message;
  std::shared_ptr<const nlohmann::json> data = {};  // absent when the reply had none
  // "<message> (code <code>)"
  std::string text() const;
};

// Why a call failed: the runtime answered with an error, or the connection is gone (or the message could not
// be encoded), with its reason.
struct AppServerCallError {
  enum class Kind { rpc, closed };
  Kind kind = Kind::closed;
  RpcError rpc = {};       // for rpc
  std::string reason = {};  // for closed
  static AppServerCallError closed(std::string reason);
  static AppServerCallError from_rpc(RpcError error);
  bool is_closed() const { return kind == Kind::closed; }
};
// "app-server transport closed: <reason>" or "app-server error: <message> (code <code>)".
std::string call_error_text(const AppServerCallError& error);

template <class T>
using AppServerResult = std::expected<T, AppServerCallError>;

// A request or a notification from the runtime. Cheap to copy.
class AppServerEvent {
 public:
  enum class Kind { request, notification };
  static AppServerEvent request(const nlohmann::json& id, std::string method, const nlohmann::json& params);
  static AppServerEvent notification(std::string method, const nlohmann::json& params);

  Kind kind() const { return kind_; }
  bool is_request() const { return kind_ == Kind::request; }
  const std::string& method() const { return method_; }
  // The request's id as it came (number or text), to be echoed in the answer; null for a notification.
  const nlohmann::json& id() const;
  // Null when the line had none.
  const nlohmann::json& params() const;
  // The text member `threadId` of an object `params`.
  std::optional<std::string> thread_id() const;

 private:
  Kind kind_ = Kind::notification;
  std::string method_;
  std::shared_ptr<const nlohmann::json> id_;
  std::shared_ptr<const nlohmann::json> params_;
};

// The receiving end of an unbounded event stream. Dropping it tells the client nobody listens any more.
class AppServerEventReceiver {
 public:
  struct Channel;
  AppServerEventReceiver() = default;
  explicit AppServerEventReceiver(std::shared_ptr<Channel> channel);
  AppServerEventReceiver(AppServerEventReceiver&&) noexcept;
  AppServerEventReceiver& operator=(AppServerEventReceiver&&) noexcept;
  AppServerEventReceiver(const AppServerEventReceiver&) = delete;
  AppServerEventReceiver& operator=(const AppServerEventReceiver&) = delete;
  ~AppServerEventReceiver();

  // The next event in arrival order; nothing once the stream has ended (unsubscribed, replaced by a later
  // subscription, or the client closed) and everything sent before was taken. Cancellable.
  Task<std::optional<AppServerEvent>> next();
  // Without waiting: the next event if one is there.
  std::optional<AppServerEvent> try_next();
  // Whether the stream has ended and nothing is left to take.
  bool finished() const;

 private:
  std::shared_ptr<Channel> channel_;
};

// Runtime requests that some part of the program answers; every other runtime request is answered at once
// by the client (the current time for "currentTime/read", an "unsupported request" error for the rest),
// since an unanswered request stalls the runtime's turn.
std::set<std::string> default_handled_app_server_requests();

struct AppServerClientOptions {
  // A longer line closes the connection with a read error.
  std::size_t max_line_bytes = std::size_t{64} << 20;
  // More than this waiting for the app server's input (it stopped reading) closes the connection, so
  // that lines do not pile up for a process that takes none.
  std::size_t max_queued_input = std::size_t{64} << 20;
  // Events kept for a thread nobody listens to yet, per thread and over all threads.
  std::size_t max_orphan_events_per_thread = 1024;
  std::size_t max_orphan_events_total = 8192;
  std::set<std::string> handled_requests = default_handled_app_server_requests();
  // The time the client tells the app server when it asks.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

class AppServerClient {
 public:
  struct Impl;
  explicit AppServerClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::string& generation() const;
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

struct StartedAppServerClient {
  std::shared_ptr<AppServerClient> client;
  TaskHandle reader;  // ends when the child's output ends or fails
};

// Takes ownership of the child's standard output (read) and standard input (written), starts the reader and
// the writer on `executor`.
StartedAppServerClient start_app_server_client(const Executor& executor, platform::UniqueFd child_stdout,
                                               platform::UniqueFd child_stdin, std::string generation,
                                               AppServerClientOptions options = {});

// Sends one request and waits for its reply, however long; callers that need a limit impose one.
Task<AppServerResult<nlohmann::json>> app_server_request(AppServerClient& client, std::string method,
                                                          nlohmann::json params);
// The error code of a queueing call made after the writer ended ("writer closed").
inline constexpr const char* kWriterClosedCode = "writer_closed";

// Queues one notification; "writer closed" once the writer has ended. Success means queued, not delivered.
[[nodiscard]] Status notify_app_server(AppServerClient& client, std::string_view method,
                                       const nlohmann::json& params);
// Queues the answer {"id":<id>,"result":<result>} to a runtime request.
[[nodiscard]] Status respond_to_app_server(AppServerClient& client, const nlohmann::json& id,
                                           const nlohmann::json& result);
// Queues the error answer {"id":<id>,"error":{"code":<code>,"message":<message>}} to a runtime request.
[[nodiscard]] Status respond_error_to_app_server(AppServerClient& client, const nlohmann::json& id, int64_t code,
                                                 std::string_view message);

// The thread's events, starting with those that arrived before anybody listened. A second subscription to
// the same thread ends the first one's stream.
AppServerEventReceiver subscribe_thread_events(AppServerClient& client, const std::string& thread_id);
// Forgets the thread's subscription (its stream ends once drained) and whatever was kept for it.
void unsubscribe_thread_events(AppServerClient& client, const std::string& thread_id);
// Events that name no thread; replaces an earlier receiver.
AppServerEventReceiver subscribe_unrouted_events(AppServerClient& client);

// Ends the connection; the first reason given is the one every caller sees.
void close_app_server_client(AppServerClient& client, std::string_view reason);
bool app_server_client_closed(const AppServerClient& client);
// The recorded closing reason, if closed.
std::optional<std::string> app_server_closing_reason(const AppServerClient& client);

}  // namespace tavrin::codex
