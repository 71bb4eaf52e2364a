#include "local_tls/http2.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <nghttp2/nghttp2.h>

#include "core/log.hpp"

namespace tavrin::local_tls {
namespace {

namespace net = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 100;
constexpr std::size_t kWriteBatch = 64 * 1024;
// Once the session is over, what the client still sends is read and dropped for this long before closing:
// closing with unread data makes the kernel reset the connection, and the client may lose the last answer.
constexpr milliseconds kLinger{2000};

struct Stream {
  std::int32_t id = 0;
  HttpRequest request;
  std::size_t header_bytes = 0;
  SteadyClock::time_point head_started;
  bool head_done = false;
  SteadyClock::time_point body_deadline = SteadyClock::time_point::max();
  bool request_done = false;  // the client's end of stream
  bool answered = false;      // a response is submitted
  bool response_sent = false; // the response's last frame is sent
  bool closed = false;        // the session has closed the stream
  bool reset_sent = false;    // we have reset the stream
  // When the client must have let more of the answer go out: past it, the stream is reset. Max while nothing of
  // the answer waits for the client's flow-control window.
  SteadyClock::time_point send_deadline = SteadyClock::time_point::max();
  // The response body the session has not taken yet (from `taken` on), and whether it ends there.
  std::string pending;
  std::size_t taken = 0;
  bool body_complete = false;
  std::unique_ptr<net::steady_timer> drained;  // woken when `pending` is taken or the stream closes
  net::cancellation_signal cancel;

  bool nothing_pending() const { return taken == pending.size(); }
};

bool drops_response_header(std::string_view lowered) {
  static constexpr std::array<std::string_view, 7> kDropped = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te", "content-length"};
  return lowered.empty() || lowered.front() == ':' ||
         std::find(kDropped.begin(), kDropped.end(), lowered) != kDropped.end();
}

// Why the producer stopped; a producer that throws has broken its contract and fails the stream too.
net::awaitable<Status> run_producer(HttpStreamProducer& producer, HttpStreamWriter& writer) {
  try {
    co_return co_await producer(writer);
  } catch (const std::exception& e) {
    co_return fail(fmt::format("the producer threw: {}", e.what()));
  } catch (...) {
    co_return fail("the producer threw an exception of unknown type");
  }
}

class Session {
 public:
  Session(HttpHandedConnection& connection, net::any_io_executor executor)
      : connection_(connection),
        options_(connection.options()),
        executor_(std::move(executor)),
        flush_wake_(executor_),
        watch_timer_(executor_),
        done_wake_(executor_) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    const std::array<nghttp2_settings_entry, 2> settings = {{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderLimit)},
    }};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~Session() { nghttp2_session_del(session_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the connection until it ends, then waits for every task of its own.
  net::awaitable<void> run(std::string received) {
    connection_.set_idle(true);
    net::co_spawn(executor_, flush_loop(), [this](std::exception_ptr) {
      flush_running_ = false;
      done_wake_.cancel();
    });
    net::co_spawn(executor_, watchdog(), [this](std::exception_ptr) {
      watchdog_running_ = false;
      done_wake_.cancel();
    });
    bool open = feed(received.data(), received.size());
    std::array<char, 16384> buffer;
    while (open && !finished_) {
      Result<std::size_t> read = co_await connection_.read_some(buffer);
      if (!read || *read == 0) break;
      if (!lingering_) open = feed(buffer.data(), *read);
    }

    finished_ = true;
    connection_.close();
    for (auto& [id, stream] : streams_) {
      stream->closed = true;
      stream->drained->cancel();
      stream->cancel.emit(net::cancellation_type::terminal);
    }
    flush_wake_.cancel();
    watch_timer_.cancel();
    while (handlers_ > 0 || flush_running_ || watchdog_running_) {
      done_wake_.expires_at(SteadyClock::time_point::max());
      co_await done_wake_.async_wait(kUseTuple);
    }
  }

  // Hands `data` to the session; false when the session cannot go on.
  bool feed(const char* data, std::size_t size) {
    const auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
    kick();
    return used >= 0;
  }

  void kick() {
    flush_due_ = true;
    flush_wake_.cancel();
  }

  void rearm() { watch_timer_.cancel(); }

  void reset(Stream& stream, std::uint32_t error) {
    if (stream.reset_sent) return;
    stream.reset_sent = true;
    stream.send_deadline = SteadyClock::time_point::max();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error);
    kick();
  }

  // An answer the client would not take in time: the stream is reset and, unless other requests are in progress,
  // the connection ends once the reset has gone out, as it does when a write to the socket blocks too long.
  void stall(Stream& stream) {
    reset(stream, NGHTTP2_CANCEL);
    const bool others = std::any_of(streams_.begin(), streams_.end(), [&](const auto& entry) {
      return entry.second.get() != &stream && !entry.second->reset_sent;
    });
    if (others) return;
    goaway();
    ending_ = true;
    kick();
  }

  // Tells the client that no stream after the last one processed will be served. Sent once, so its last stream id
  // can never grow; later streams are refused.
  void goaway() {
    if (goaway_last_id_) return;
    goaway_last_id_ = nghttp2_session_get_last_proc_stream_id(session_);
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, *goaway_last_id_, NGHTTP2_NO_ERROR, nullptr, 0);
    kick();
  }

  // Starts the write time limit of an answer that waits for the client's window.
  void await_window(Stream& stream) {
    if (stream.send_deadline == SteadyClock::time_point::max()) {
      stream.send_deadline = monotonic() + options_.io_timeout;
      rearm();
    }
  }

  // Queues more of a streamed body and waits until the session has taken it, within the write time limit.
  net::awaitable<Status> write_body(const std::shared_ptr<Stream>& stream, std::string_view data) {
    if (stream->closed || finished_) co_return fail("the response stream is closed");
    if (data.empty()) co_return Status{};
    if (stream->nothing_pending()) {
      stream->pending.clear();
      stream->taken = 0;
    }
    stream->pending.append(data);
    await_window(*stream);
    nghttp2_session_resume_data(session_, stream->id);
    kick();
    const auto deadline = monotonic() + options_.io_timeout;
    while (!stream->nothing_pending() && !stream->closed) {
      if (monotonic() >= deadline) {
        stall(*stream);
        co_return fail("the client stopped reading the response stream");
      }
      stream->drained->expires_at(deadline);
      co_await stream->drained->async_wait(kUseTuple);
    }
    if (stream->closed) co_return fail("the response stream is closed");
    co_return Status{};
  }

 private:
  static Session& of(void* user_data) { return *static_cast<Session*>(user_data); }

  // The server's clock, which every deadline and idle time of the session is read on.
  SteadyClock::time_point monotonic() const { return options_.clock->monotonic_now(); }

  Stream* stream_of(std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  milliseconds head_limit() const {
    return options_.head_timeout > milliseconds::zero() ? options_.head_timeout : options_.idle_timeout;
  }

  milliseconds body_limit_time() const {
    return options_.body_timeout > milliseconds::zero() ? options_.body_timeout : options_.io_timeout;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Session& self = of(user_data);
    if (self.goaway_last_id_ && frame->hd.stream_id > *self.goaway_last_id_) {
      nghttp2_submit_rst_stream(self.session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      self.kick();
      return 0;
    }
    auto stream = std::make_shared<Stream>();
    stream->id = frame->hd.stream_id;
    stream->head_started = self.monotonic();
    stream->drained = std::make_unique<net::steady_timer>(self.executor_);
    nghttp2_session_set_stream_user_data(self.session_, stream->id, stream.get());
    self.streams_[stream->id] = std::move(stream);
    self.connection_.set_idle(false);
    self.rearm();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data, std::size_t name_size,
                       const std::uint8_t* value_data, std::size_t value_size, std::uint8_t, void* user_data) {
    Session& self = of(user_data);
    Stream* stream = self.stream_of(frame->hd.stream_id);
    if (stream == nullptr || frame->hd.type != NGHTTP2_HEADERS) return 0;
    // The size rule of header lists: each field counts 32 bytes beyond its name and value.
    stream->header_bytes += name_size + value_size + 32;
    if (stream->header_bytes > kHeaderLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not read
    const std::string_view name(reinterpret_cast<const char*>(name_data), name_size);
    std::string value(reinterpret_cast<const char*>(value_data), value_size);
    HttpRequest& request = stream->request;
    if (name == ":method") {
      request.method = std::move(value);
    } else if (name == ":path") {
      request.target = std::move(value);
    } else if (name == ":authority") {
      request.headers.add("host", std::move(value));
    } else if (!name.starts_with(':')) {
      request.headers.add(std::string(name), std::move(value));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session& self = of(user_data);
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      self.on_ping_ack(frame->ping);
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = self.stream_of(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream->head_done = true;
      stream->request_done = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      self.on_head(*stream);
    } else if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      stream->request_done = true;
    }
    if (stream->request_done && !stream->answered) self.start_handler(self.streams_.at(stream->id));
    self.rearm();
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t size, void* user_data) {
    Session& self = of(user_data);
    Stream* stream = self.stream_of(stream_id);
    if (stream == nullptr || stream->answered) return 0;
    if (stream->request.body.size() + size > self.options_.body_limit) {
      stream->request.body.clear();
      HttpResponse refusal = HttpResponse::empty(self.options_.body_limit_status);
      self.respond(*stream, refusal);
      return 0;
    }
    stream->request.body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session& self = of(user_data);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    Stream* stream = self.stream_of(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    stream->response_sent = true;
    // Answered before the request's body ended (a refusal): the rest of the body is not wanted, and the client is
    // told so with a reset (no error) once it has read the answer. Some clients (curl among them) report a reset
    // that arrives with the answer, while they are still sending, as a failure and never show the answer; the
    // acknowledgement of a ping sent after the answer says it has been read. Meanwhile the body is dropped.
    if (!stream->request_done) {
      std::array<std::uint8_t, 8> opaque{};
      std::memcpy(opaque.data(), &stream->id, sizeof stream->id);
      nghttp2_submit_ping(self.session_, NGHTTP2_FLAG_NONE, opaque.data());
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Session& self = of(user_data);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    std::shared_ptr<Stream> stream = std::move(it->second);
    self.streams_.erase(it);
    stream->closed = true;
    stream->drained->cancel();
    // Not from inside the session's own call: the handler may run on as soon as it is told.
    net::post(self.executor_, [stream] { stream->cancel.emit(net::cancellation_type::terminal); });
    if (self.streams_.empty()) {
      self.idle_since_ = self.monotonic();
      self.connection_.set_idle(true);
    }
    self.rearm();
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
    Stream& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t size = std::min(length, stream.pending.size() - stream.taken);
    std::memcpy(buffer, stream.pending.data() + stream.taken, size);
    stream.taken += size;
    // The client is taking the answer: it has the write time limit again for the rest.
    if (size > 0) stream.send_deadline = of(user_data).monotonic() + of(user_data).options_.io_timeout;
    if (stream.nothing_pending()) {
      stream.send_deadline = SteadyClock::time_point::max();
      stream.drained->cancel();
      if (stream.body_complete) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (size == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(size);
  }

  // The client has read the answer sent before the ping: a request whose body still arrives is asked to stop.
  void on_ping_ack(const nghttp2_ping& ping) {
    std::int32_t id = 0;
    std::memcpy(&id, ping.opaque_data, sizeof id);
    Stream* stream = stream_of(id);
    if (stream == nullptr || !stream->response_sent || stream->request_done) return;
    stream->body_deadline = SteadyClock::time_point::max();
    reset(*stream, NGHTTP2_NO_ERROR);
  }

  void on_head(Stream& stream) {
    first_head_seen_ = true;
    HttpRequest& request = stream.request;
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    if (options_.gate) {
      if (std::optional<HttpResponse> refusal = options_.gate(request)) {
        // As over HTTP/1.1, a refused client's connection ends after the answer, and after a short linger even if
        // the client never takes it.
        respond(stream, *refusal);
        goaway();
        if (refused_until_ == SteadyClock::time_point::max()) {
          refused_until_ = monotonic() + std::min(kLinger, options_.io_timeout);
          rearm();
        }
        return;
      }
    }
    connection_.mark_trusted();
    if (auto length = request.headers.get("content-length")) {
      std::size_t declared = 0;
      const auto* end = length->data() + length->size();
      if (std::from_chars(length->data(), end, declared).ptr == end && declared > options_.body_limit) {
        HttpResponse refusal = HttpResponse::empty(options_.body_limit_status);
        respond(stream, refusal);
        return;
      }
    }
    if (stream.request_done) return;
    if (auto expect = request.headers.get("expect"); expect && *expect == "100-continue") {
      const nghttp2_nv status = {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
                                 const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("100")), 7, 3,
                                 NGHTTP2_NV_FLAG_NONE};
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, &status, 1, nullptr);
    }
    stream.body_deadline = monotonic() + body_limit_time();
  }

  // Submits the response's head and, unless it is streamed, its whole body (the producer stays in `response`).
  void respond(Stream& stream, HttpResponse& response) {
    stream.answered = true;
    // A refusal before the body has ended: what is left of the body still has to arrive in time.
    if (!stream.request_done && stream.body_deadline == SteadyClock::time_point::max()) {
      stream.body_deadline = monotonic() + body_limit_time();
      rearm();
    }
    const bool streamed = static_cast<bool>(response.stream);
    const bool head_only = stream.request.method == "HEAD" || response.status == 204 || response.status == 304;
    const int status = response.status >= 200 && response.status <= 999 ? response.status : 500;

    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    for (const auto& field : response.headers.fields()) {
      std::string name = field.name;
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (drops_response_header(name) ||
          nghttp2_check_header_name(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()) == 0) {
        continue;
      }
      // Handlers may put outside text into a header; line breaks and NULs never reach the client.
      std::string value = field.value;
      std::erase_if(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
      if (nghttp2_check_header_value(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()) == 0) continue;
      fields.emplace_back(std::move(name), std::move(value));
    }
    if (!streamed && !head_only) fields.emplace_back("content-length", std::to_string(response.body.size()));
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    stream.pending = head_only || streamed ? std::string() : std::move(response.body);
    stream.taken = 0;
    stream.body_complete = !streamed;
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = read_body;
    const bool has_body = !head_only && (streamed || !stream.pending.empty());
    if (!stream.pending.empty()) await_window(stream);
    nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), has_body ? &provider : nullptr);
    kick();
  }

  void start_handler(std::shared_ptr<Stream> stream) {
    ++handlers_;
    stream->body_deadline = SteadyClock::time_point::max();
    auto slot = stream->cancel.slot();
    net::co_spawn(executor_, handle(stream), net::bind_cancellation_slot(slot, [this, stream](std::exception_ptr) {
                    --handlers_;
                    done_wake_.cancel();
                  }));
  }

  net::awaitable<void> handle(std::shared_ptr<Stream> stream);

  net::awaitable<void> flush_loop() {
    std::string out;
    while (!finished_) {
      flush_due_ = false;
      out.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        const auto size = nghttp2_session_mem_send(session_, &data);
        if (size < 0) {
          finished_ = true;
          connection_.close();
          co_return;
        }
        if (size == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
        if (out.size() >= kWriteBatch) break;
      }
      if (out.empty() && ending_) {
        finished_ = true;
        connection_.close();
        co_return;
      }
      if (!out.empty()) {
        writing_since_ = monotonic();
        writing_ = true;
        rearm();
        Status written = co_await connection_.write(out);
        writing_ = false;
        rearm();
        if (!written) {
          finished_ = true;
          connection_.close();
          co_return;
        }
        continue;
      }
      if (!lingering_ && nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        lingering_ = true;
        linger_until_ = monotonic() + std::min(kLinger, options_.io_timeout);
        rearm();
      }
      if (flush_due_ || finished_) continue;
      flush_wake_.expires_at(SteadyClock::time_point::max());
      co_await flush_wake_.async_wait(kUseTuple);
    }
  }

  // Ends the connection when the client is late: with its first request, with a request's head, with reading
  // what is written, or past the idle time; resets a stream whose body is late.
  net::awaitable<void> watchdog() {
    while (!finished_) {
      const auto now = monotonic();
      auto connection_deadline = SteadyClock::time_point::max();
      auto stream_deadline = SteadyClock::time_point::max();
      if (!expired_) {
        connection_deadline = std::min(connection_deadline, refused_until_);
        if (writing_) connection_deadline = std::min(connection_deadline, writing_since_ + options_.io_timeout);
        if (lingering_) {
          connection_deadline = std::min(connection_deadline, linger_until_);
        } else {
          if (!first_head_seen_) connection_deadline = std::min(connection_deadline, connection_.first_head_deadline());
          if (streams_.empty() && first_head_seen_) {
            connection_deadline = std::min(connection_deadline, idle_since_ + options_.idle_timeout);
          }
          for (auto& [id, stream] : streams_) {
            stream_deadline = std::min(stream_deadline, stream->send_deadline);
            if (!stream->head_done) {
              connection_deadline = std::min(connection_deadline, stream->head_started + head_limit());
            } else if (!stream->request_done) {
              stream_deadline = std::min(stream_deadline, stream->body_deadline);
            }
          }
        }
      }
      if (connection_deadline <= now) {
        expired_ = true;
        connection_.close();
        continue;
      }
      if (stream_deadline <= now) {
        std::vector<std::shared_ptr<Stream>> stalled;
        for (auto& [id, stream] : streams_) {
          if (stream->send_deadline <= now) stalled.push_back(stream);
          if (stream->head_done && !stream->request_done && stream->body_deadline <= now) {
            stream->body_deadline = SteadyClock::time_point::max();
            if (!stream->answered && options_.body_timeout_status) {
              // A late body is refused like a body over the limit: answered, then the rest is not waited for long.
              HttpResponse refusal = HttpResponse::empty(*options_.body_timeout_status);
              respond(*stream, refusal);
              continue;
            }
            // After a whole refusal the client is only asked to stop sending; otherwise the request is cut.
            reset(*stream, stream->response_sent ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
          }
        }
        for (auto& stream : stalled) stall(*stream);
        continue;
      }
      watch_timer_.expires_at(std::min(connection_deadline, stream_deadline));
      co_await watch_timer_.async_wait(kUseTuple);
    }
  }

  HttpHandedConnection& connection_;
  const HttpServerOptions& options_;
  net::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;

  net::steady_timer flush_wake_;
  net::steady_timer watch_timer_;
  net::steady_timer done_wake_;
  bool flush_due_ = false;
  bool flush_running_ = true;
  bool watchdog_running_ = true;
  std::size_t handlers_ = 0;

  bool finished_ = false;   // the connection is over
  bool lingering_ = false;  // the session is over; the connection is being drained
  bool expired_ = false;    // closed for a deadline
  bool first_head_seen_ = false;
  bool ending_ = false;     // the connection ends once what is queued has been written
  std::optional<std::int32_t> goaway_last_id_;
  // When a connection whose request was refused ends, whether or not the client took the refusal.
  SteadyClock::time_point refused_until_ = SteadyClock::time_point::max();
  bool writing_ = false;
  SteadyClock::time_point writing_since_;
  SteadyClock::time_point idle_since_;
  SteadyClock::time_point linger_until_;
};

class StreamWriter final : public HttpStreamWriter {
 public:
  StreamWriter(Session& session, std::shared_ptr<Stream> stream) : session_(session), stream_(std::move(stream)) {}

  net::awaitable<Status> write(std::string_view data) override {
    if (failed_) co_return fail("the response stream is closed");
    Status written = co_await session_.write_body(stream_, data);
    if (!written) failed_ = true;
    co_return written;
  }

  bool failed() const { return failed_; }

 private:
  Session& session_;
  std::shared_ptr<Stream> stream_;
  bool failed_ = false;
};

net::awaitable<void> Session::handle(std::shared_ptr<Stream> stream) {
  HttpResponse response = co_await connection_.dispatch(stream->request);
  if (stream->closed || stream->answered || finished_) co_return;
  // A WebSocket needs an HTTP/1.1 upgrade.
  if (response.websocket) response = HttpResponse::empty(426);
  respond(*stream, response);
  HttpStreamProducer producer = std::move(response.stream);
  if (!producer || stream->request.method == "HEAD") co_return;
  StreamWriter writer(*this, stream);
  // A streamed answer's own body is its first chunk.
  Status produced = response.body.empty() ? Status{} : co_await writer.write(response.body);
  if (produced) produced = co_await run_producer(producer, writer);
  if (stream->closed || finished_) co_return;
  // A client that went away is no fault of ours; anything else ending a stream early is.
  if (!produced && !writer.failed()) log_warn("http", "response stream cut short: {}", produced.error().what());
  // A failed producer resets the stream, so the client sees the body cut, not complete.
  if (!produced || writer.failed()) {
    reset(*stream, NGHTTP2_INTERNAL_ERROR);
    co_return;
  }
  stream->body_complete = true;
  nghttp2_session_resume_data(session_, stream->id);
  kick();
}

net::awaitable<void> serve_http2(HttpHandedConnection& connection, std::string received) {
  // The connection ends by being closed; the session then ends its own tasks before it goes.
  co_await net::this_coro::reset_cancellation_state(net::disable_cancellation());
  Session session(connection, co_await net::this_coro::executor);
  co_await session.run(std::move(received));
}

}  // namespace

HttpAlternateProtocol http2_protocol() { return {std::string(kHttp2Preface), serve_http2}; }

}  // namespace tavrin::local_tls
