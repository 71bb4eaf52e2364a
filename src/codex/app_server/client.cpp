#include "codex/app_server/client.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "core/channels.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace tavrin::codex {
namespace asio = boost::asio;
using nlohmann::json;

namespace {
namespace client_impl {

constexpr std::string_view kLogPrefix = "codex::app_server: ";
// JSON-RPC's "method not found".
constexpr int64_t kMethodNotFound = -32601;

void client_log(std::string_view message) { log_line(LogLevel::warn, kLogPrefix, message); }

const json& null_json() {
  static const json null_value;
  return null_value;
}

}  // namespace client_impl
}  // namespace

// ---- errors ----

std::string RpcError::text() const { return message + " (code " + std::to_string(code) + ")"; }

AppServerCallError AppServerCallError::closed(std::string reason) {
  return AppServerCallError{.kind = Kind::closed, .reason = std::move(reason)};
}

AppServerCallError AppServerCallError::from_rpc(RpcError error) {
  return AppServerCallError{.kind = Kind::rpc, .rpc = std::move(error)};
}

std::string call_error_text(const AppServerCallError& error) {
  if (error.kind == AppServerCallError::Kind::rpc) return "app-server error: " + error.rpc.text();
  return "app-server transport closed: " + error.reason;
}

// ---- events ----

AppServerEvent AppServerEvent::request(const json& id, std::string method, const json& params) {
  AppServerEvent event;
  event.kind_ = Kind::request;
  event.method_ = std::move(method);
  event.id_ = std::make_shared<const json>(id);
  event.params_ = std::make_shared<const json>(params);
  return event;
}

AppServerEvent AppServerEvent::notification(std::string method, const json& params) {
  AppServerEvent event;
  event.kind_ = Kind::notification;
  event.method_ = std::move(method);
  event.params_ = std::make_shared<const json>(params);
  return event;
}

const json& AppServerEvent::id() const { return id_ ? *id_ : client_impl::null_json(); }
const json& AppServerEvent::params() const { return params_ ? *params_ : client_impl::null_json(); }

std::optional<std::string> AppServerEvent::thread_id() const {
  const json& p = params();
  if (!p.is_object()) return std::nullopt;
  auto it = p.find("threadId");
  if (it == p.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ---- event channels ----

// The sender's going closes the queue; the receiver's closes it dropping what is still queued, so later
// sends are refused.
struct AppServerEventReceiver::Channel {
  AsyncQueue<AppServerEvent> events;
};

namespace {
namespace client_impl {

// The sending end as the client keeps it: dropping it ends the receiver's stream.
class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<AppServerEventReceiver::Channel> channel) : channel_(std::move(channel)) {}
  EventSender(EventSender&& other) noexcept : channel_(std::move(other.channel_)) {}
  EventSender& operator=(EventSender&& other) noexcept {
    if (this != &other) {
      reset();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~EventSender() { reset(); }
  void reset() {
    if (channel_) channel_->events.close();
    channel_.reset();
  }
  bool send(AppServerEvent event) const { return channel_ && channel_->events.push(std::move(event)); }

 private:
  std::shared_ptr<AppServerEventReceiver::Channel> channel_;
};

}  // namespace client_impl
}  // namespace

AppServerEventReceiver::AppServerEventReceiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
AppServerEventReceiver::AppServerEventReceiver(AppServerEventReceiver&& other) noexcept
    : channel_(std::move(other.channel_)) {}
AppServerEventReceiver& AppServerEventReceiver::operator=(AppServerEventReceiver&& other) noexcept {
  if (this != &other) {
    AppServerEventReceiver old(std::move(*this));
    channel_ = std::move(other.channel_);
  }
  return *this;
}
AppServerEventReceiver::~AppServerEventReceiver() {
  if (channel_) channel_->events.close(true);
}

std::optional<AppServerEvent> AppServerEventReceiver::try_next() {
  if (!channel_) return std::nullopt;
  return channel_->events.try_pop();
}

bool AppServerEventReceiver::finished() const { return !channel_ || channel_->events.drained(); }

Task<std::optional<AppServerEvent>> AppServerEventReceiver::next() {
  std::shared_ptr<Channel> channel = channel_;
  if (!channel) co_return std::nullopt;
  std::optional<AppServerEvent> event = co_await channel->events.pop();
  // Nothing while items may still come: the wait was aborted.
  if (!event && !channel->events.drained()) throw boost::system::system_error(asio::error::operation_aborted);
  co_return event;
}

std::set<std::string> default_handled_app_server_requests() {
  return {"item/commandExecution/requestApproval", "item/fileChange/requestApproval",
          "item/permissions/requestApproval",      "item/tool/requestUserInput",
          "mcpServer/elicitation/request",         "item/tool/call"};
}

// ---- the client ----

namespace {
namespace client_impl {

struct Reply {
  std::optional<json> result;
  std::optional<RpcError> error;
};

// One caller's wait for its reply: the client keeps the sending end until the reply arrives, and drops it
// (the caller then receives nothing) when the connection ends.
using ReplySender = OneShotSender<Reply>;

}  // namespace client_impl
}  // namespace

struct AppServerClient::Impl {
  std::string generation;
  AppServerClientOptions options;
  std::atomic<int64_t> next_id{0};
  AsyncQueue<std::string> writer_queue;  // the lines for the writer, in queued order
  std::atomic<std::size_t> queued_bytes{0};  // of the lines queued and not yet written
  TaskHandle writer;

  std::mutex mutex;
  std::optional<std::string> closing_reason;                                // guarded by mutex
  std::map<int64_t, client_impl::ReplySender> pending;                      // guarded by mutex
  std::map<std::string, client_impl::EventSender> routes;                  // guarded by mutex
  std::map<std::string, std::vector<AppServerEvent>> orphans;              // guarded by mutex
  std::size_t orphan_total = 0;                                             // guarded by mutex
  std::optional<client_impl::EventSender> unrouted;                        // guarded by mutex

  void close(std::string_view reason) {
    std::map<int64_t, client_impl::ReplySender> dropped;
    {
      std::lock_guard lock(mutex);
      if (!closing_reason) closing_reason = std::string(reason);
      dropped.swap(pending);
      routes.clear();
      orphans.clear();
      orphan_total = 0;
      unrouted.reset();
    }
    dropped.clear();  // each waiting caller receives nothing
    // Lines still queued are not written any more; the writer ends and closes the child's input.
    writer_queue.close(true);
    writer.abort();
  }

  void route(AppServerEvent event) {
    auto thread = event.thread_id();
    std::lock_guard lock(mutex);
    if (!thread) {
      if (unrouted && !unrouted->send(std::move(event))) unrouted.reset();
      return;
    }
    if (auto it = routes.find(*thread); it != routes.end()) {
      // A listener that went away takes this event with it; the thread's later ones wait for the next.
      if (!it->second.send(std::move(event))) routes.erase(it);
      return;
    }
    auto& buffer = orphans[*thread];
    if (buffer.size() >= options.max_orphan_events_per_thread || orphan_total >= options.max_orphan_events_total) {
      client_impl::client_log("orphan buffer full; dropping event");
      return;
    }
    buffer.push_back(std::move(event));
    ++orphan_total;
  }

  bool queue_line(std::string line) {
    const std::size_t size = line.size();
    if (queued_bytes.fetch_add(size) + size > options.max_queued_input) {
      queued_bytes.fetch_sub(size);
      client_impl::client_log("the app server stopped reading its input; closing the connection");
      close("the app server stopped reading its input");
      return false;
    }
    if (writer_queue.push(std::move(line))) return true;
    queued_bytes.fetch_sub(size);
    return false;
  }
};

namespace {
namespace client_impl {

using Descriptor = asio::posix::stream_descriptor;

std::optional<std::string> encode_line(const nlohmann::ordered_json& message, std::string& error) {
  try {
    return message.dump();
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

Task<void> run_app_server_writer(std::shared_ptr<AppServerClient::Impl> impl, Descriptor input) {
  auto& queue = impl->writer_queue;
  for (;;) {
    std::optional<std::string> line = co_await queue.pop();
    if (!line) break;
    const std::size_t queued = line->size();
    line->push_back('\n');
    auto [ec, written] = co_await asio::async_write(input, asio::buffer(*line), asio::as_tuple(asio::use_awaitable));
    (void)written;
    impl->queued_bytes.fetch_sub(queued);
    if (ec) break;  // the child stopped reading: later sends fail with "writer closed"
  }
  queue.close(true);
  boost::system::error_code ignored;
  input.close(ignored);
}

// Parses and checks one line; the text of the failure when it is no message.
struct RawMessage {
  std::optional<json> id;
  std::optional<std::string> method;
  json params;
  std::optional<json> result;
  std::optional<RpcError> error;
};

Result<RawMessage> parse_raw_message(std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed) return fail(std::move(parsed).error());
  if (!parsed->is_object()) return fail("expected a JSON object");
  json& object = *parsed;
  RawMessage message;
  auto present = [&](const char* key) -> json* {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
  };
  if (json* id = present("id")) message.id = std::move(*id);
  if (json* method = present("method")) {
    if (!method->is_string()) return fail("invalid type for `method`, expected a string");
    message.method = method->get<std::string>();
  }
  if (json* params = present("params")) message.params = std::move(*params);
  if (json* result = present("result")) message.result = std::move(*result);
  if (json* error = present("error")) {
    if (!error->is_object()) return fail("invalid type for `error`, expected an object");
    auto code = error->find("code");
    auto text = error->find("message");
    if (code == error->end() || !(code->is_number_integer())) {
      return fail("`error` needs an integer `code`");
    }
    if (code->is_number_unsigned() && code->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return fail("`error.code` is out of range");
    }
    if (text == error->end() || !text->is_string()) return fail("`error` needs a text `message`");
    RpcError rpc{.code = code->get<int64_t>(), .message = text->get<std::string>()};
    if (auto data = error->find("data"); data != error->end() && !data->is_null()) {
      rpc.data = std::make_shared<const json>(*data);
    }
    message.error = std::move(rpc);
  }
  return message;
}

std::optional<int64_t> reply_id(const json& id) {
  if (id.is_number_unsigned()) {
    const auto value = id.get<uint64_t>();
    if (value > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (id.is_number_integer()) return id.get<int64_t>();
  return std::nullopt;
}

void queue_answer(AppServerClient::Impl& impl, const nlohmann::ordered_json& answer) {
  std::string error;
  if (auto line = encode_line(answer, error)) impl.queue_line(std::move(*line));
}

// A runtime request nobody in the program answers would hold up the runtime's turn: answer it here.
bool answer_unhandled_request(AppServerClient::Impl& impl, const AppServerEvent& event) {
  if (event.method() == "currentTime/read") {
    nlohmann::ordered_json answer;
    answer["id"] = event.id();
    answer["result"] = {{"currentTimeAt", now_epoch_ms(*impl.options.clock) / 1000}};
    queue_answer(impl, answer);
    return true;
  }
  if (impl.options.handled_requests.contains(event.method())) return false;
  client_log("answering unsupported request " + event.method());
  nlohmann::ordered_json answer;
  answer["id"] = event.id();
  nlohmann::ordered_json error;
  error["code"] = kMethodNotFound;
  error["message"] = "unsupported request " + event.method();
  answer["error"] = std::move(error);
  queue_answer(impl, answer);
  return true;
}

void handle_line(AppServerClient::Impl& impl, std::string_view raw) {
  const std::string_view line = trim_unicode_space(raw);
  if (line.empty()) return;
  auto parsed = parse_raw_message(line);
  if (!parsed) {
    client_log("bad JSON line skipped: " + parsed.error().what());
    return;
  }
  RawMessage& message = *parsed;
  if (!message.id && !message.method) {
    client_log("unclassifiable line skipped");
    return;
  }
  if (message.method) {
    AppServerEvent event = message.id ? AppServerEvent::request(*message.id, std::move(*message.method), message.params)
                                      : AppServerEvent::notification(std::move(*message.method), message.params);
    if (event.is_request() && answer_unhandled_request(impl, event)) return;
    impl.route(std::move(event));
    return;
  }
  const auto id = reply_id(*message.id);
  if (!id) {
    client_log("response with non-integer id ignored");
    return;
  }
  std::optional<ReplySender> slot;
  {
    std::lock_guard lock(impl.mutex);
    auto it = impl.pending.find(*id);
    if (it != impl.pending.end()) {
      slot = std::move(it->second);
      impl.pending.erase(it);
    }
  }
  if (!slot) {
    client_log("reply to unknown request id " + std::to_string(*id));
    return;
  }
  Reply reply;
  if (message.error) {
    reply.error = std::move(message.error);
  } else {
    reply.result = message.result ? std::move(*message.result) : json();
  }
  // A caller that stopped waiting does not take it.
  (void)slot->send(std::move(reply));
}

Task<void> read_app_server_lines(std::shared_ptr<AppServerClient::Impl> impl, Descriptor output) {
  std::string reason;
  std::string pending;
  std::vector<char> buffer(8192);
  for (;;) {
    auto [ec, n] = co_await output.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      // A last line the child ended its output on without a line feed is still a line.
      if (!trim_unicode_space(pending).empty()) {
        std::string_view line(pending);
        if (!is_valid_utf8(line)) {
          reason = "app-server read failed: stream did not contain valid UTF-8";
          break;
        }
        handle_line(*impl, line);
      }
      reason = "app-server closed its output";
      break;
    }
    if (ec == asio::error::operation_aborted) {
      reason = "app-server read failed: reading was stopped";
      break;
    }
    if (ec) {
      reason = "app-server read failed: " + ec.message();
      break;
    }
    std::size_t scanned = pending.size();
    pending.append(buffer.data(), n);
    bool failed = false;
    std::size_t start = 0;
    for (;;) {
      const auto newline = pending.find('\n', std::max(start, scanned));
      if (newline == std::string::npos) break;
      std::string_view line(pending.data() + start, newline - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!is_valid_utf8(line)) {
        reason = "app-server read failed: stream did not contain valid UTF-8";
        failed = true;
        break;
      }
      handle_line(*impl, line);
      start = newline + 1;
    }
    if (failed) break;
    pending.erase(0, start);
    if (pending.size() > impl->options.max_line_bytes) {
      reason = "app-server read failed: line longer than " + std::to_string(impl->options.max_line_bytes) + " bytes";
      break;
    }
  }
  impl->close(reason);
}

}  // namespace client_impl
}  // namespace

const std::string& AppServerClient::generation() const { return impl_->generation; }

StartedAppServerClient start_app_server_client(const Executor& executor, platform::UniqueFd child_stdout,
                                               platform::UniqueFd child_stdin, std::string generation,
                                               AppServerClientOptions options) {
  auto impl = std::make_shared<AppServerClient::Impl>();
  impl->generation = std::move(generation);
  impl->options = std::move(options);
  client_impl::Descriptor input(executor, child_stdin.release());
  client_impl::Descriptor output(executor, child_stdout.release());
  impl->writer = spawn_with_handle(executor, client_impl::run_app_server_writer(impl, std::move(input)),
                                   "app-server writer");
  TaskHandle reader = spawn_with_handle(executor, client_impl::read_app_server_lines(impl, std::move(output)),
                                        "app-server reader");
  return {std::make_shared<AppServerClient>(impl), std::move(reader)};
}

Task<AppServerResult<json>> app_server_request(AppServerClient& client, std::string method, json params) {
  AppServerClient::Impl& impl = client.impl();
  const int64_t id = impl.next_id.fetch_add(1);
  auto [reply_sender, reply_receiver] = make_one_shot<client_impl::Reply>();
  {
    std::lock_guard lock(impl.mutex);
    if (impl.closing_reason) co_return std::unexpected(AppServerCallError::closed(*impl.closing_reason));
    impl.pending.emplace(id, std::move(reply_sender));
  }
  auto forget = [&impl, id] {
    std::lock_guard lock(impl.mutex);
    impl.pending.erase(id);
  };
  nlohmann::ordered_json message;
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  std::string encode_error;
  auto line = client_impl::encode_line(message, encode_error);
  if (!line) {
    forget();
    co_return std::unexpected(AppServerCallError::closed("serialize " + method + ": " + encode_error));
  }
  if (!impl.queue_line(std::move(*line))) {
    forget();
    std::optional<std::string> reason;
    {
      std::lock_guard lock(impl.mutex);
      reason = impl.closing_reason;
    }
    co_return std::unexpected(AppServerCallError::closed(reason.value_or("writer closed")));
  }
  Task<std::optional<client_impl::Reply>> receiving = reply_receiver.receive();
  std::optional<client_impl::Reply> reply = co_await std::move(receiving);
  if (reply) {
    if (reply->error) co_return std::unexpected(AppServerCallError::from_rpc(std::move(*reply->error)));
    co_return std::move(*reply->result);
  }
  std::lock_guard lock(impl.mutex);
  // Nothing came though the connection is open: the wait itself was cancelled. The entry stays, so that
  // the reply, when it comes, is taken and dropped quietly.
  if (!impl.closing_reason) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::unexpected(AppServerCallError::closed(*impl.closing_reason));
}

Status notify_app_server(AppServerClient& client, std::string_view method, const json& params) {
  nlohmann::ordered_json message;
  message["method"] = std::string(method);
  message["params"] = params;
  std::string encode_error;
  auto line = client_impl::encode_line(message, encode_error);
  if (!line) return fail("serialize " + std::string(method) + ": " + encode_error);
  if (!client.impl().queue_line(std::move(*line))) return fail("writer closed", kWriterClosedCode);
  return {};
}

Status respond_to_app_server(AppServerClient& client, const json& id, const json& result) {
  nlohmann::ordered_json message;
  message["id"] = id;
  message["result"] = result;
  std::string encode_error;
  auto line = client_impl::encode_line(message, encode_error);
  if (!line) return fail("serialize response: " + encode_error);
  if (!client.impl().queue_line(std::move(*line))) return fail("writer closed", kWriterClosedCode);
  return {};
}

Status respond_error_to_app_server(AppServerClient& client, const json& id, int64_t code, std::string_view message) {
  nlohmann::ordered_json answer;
  answer["id"] = id;
  nlohmann::ordered_json error;
  error["code"] = code;
  error["message"] = std::string(message);
  answer["error"] = std::move(error);
  std::string encode_error;
  auto line = client_impl::encode_line(answer, encode_error);
  if (!line) return fail("serialize response: " + encode_error);
  if (!client.impl().queue_line(std::move(*line))) return fail("writer closed", kWriterClosedCode);
  return {};
}

AppServerEventReceiver subscribe_thread_events(AppServerClient& client, const std::string& thread_id) {
  auto channel = std::make_shared<AppServerEventReceiver::Channel>();
  AppServerClient::Impl& impl = client.impl();
  std::lock_guard lock(impl.mutex);
  if (impl.closing_reason) {
    channel->events.close();
    return AppServerEventReceiver(channel);
  }
  if (auto it = impl.orphans.find(thread_id); it != impl.orphans.end()) {
    impl.orphan_total -= it->second.size();
    for (auto& event : it->second) channel->events.push(std::move(event));
    impl.orphans.erase(it);
  }
  impl.routes[thread_id] = client_impl::EventSender(channel);
  return AppServerEventReceiver(channel);
}

void unsubscribe_thread_events(AppServerClient& client, const std::string& thread_id) {
  AppServerClient::Impl& impl = client.impl();
  std::lock_guard lock(impl.mutex);
  impl.routes.erase(thread_id);
  if (auto it = impl.orphans.find(thread_id); it != impl.orphans.end()) {
    impl.orphan_total -= it->second.size();
    impl.orphans.erase(it);
  }
}

AppServerEventReceiver subscribe_unrouted_events(AppServerClient& client) {
  auto channel = std::make_shared<AppServerEventReceiver::Channel>();
  AppServerClient::Impl& impl = client.impl();
  std::lock_guard lock(impl.mutex);
  if (impl.closing_reason) {
    channel->events.close();
  } else {
    impl.unrouted.emplace(channel);
  }
  return AppServerEventReceiver(channel);
}

void close_app_server_client(AppServerClient& client, std::string_view reason) { client.impl().close(reason); }

bool app_server_client_closed(const AppServerClient& client) {
  AppServerClient::Impl& impl = client.impl();
  std::lock_guard lock(impl.mutex);
  return impl.closing_reason.has_value();
}

std::optional<std::string> app_server_closing_reason(const AppServerClient& client) {
  AppServerClient::Impl& impl = client.impl();
  std::lock_guard lock(impl.mutex);
  return impl.closing_reason;
}

}  // namespace tavrin::codex
