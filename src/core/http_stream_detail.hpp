// Internal to the HTTP server and the WebSocket code (it pulls in Beast and Asio SSL; include it nowhere else).
// AnyStream puts a plain TCP and a TLS connection behind one type, so that Beast's HTTP and WebSocket machinery is
// compiled once for both rather than once per stream type (which doubles the compiler's time and memory); only the
// few raw operations below are compiled per stream type, in http_stream_detail.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/http_server.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tavrin::http_detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using ErrorCode = boost::system::error_code;

// A completion handler behind one type that keeps the original's executor and cancellation slot. (Asio's own
// any_completion_handler cannot be posted to in this Boost version, which Beast's operations do.)
template <class... Args>
class ErasedHandler {
 public:
  using executor_type = boost::asio::any_io_executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  template <class Handler>
  ErasedHandler(Handler&& handler, const executor_type& fallback)
      : executor_(boost::asio::get_associated_executor(handler, fallback)),
        slot_(boost::asio::get_associated_cancellation_slot(handler)),
        call_(std::forward<Handler>(handler)) {}

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  void operator()(Args... args) {
    auto call = std::move(call_);
    call(std::move(args)...);
  }

 private:
  executor_type executor_;
  cancellation_slot_type slot_;
  std::move_only_function<void(Args...)> call_;
};
using IoHandler = ErasedHandler<ErrorCode, std::size_t>;
using DoneHandler = ErasedHandler<ErrorCode>;

// Up to 16 buffers of a sequence; a read or write of "some" bytes may leave the rest for the next call.
template <class Buffer>
struct BufferList {
  template <class Sequence>
  explicit BufferList(const Sequence& sequence) {
    for (auto it = boost::asio::buffer_sequence_begin(sequence);
         it != boost::asio::buffer_sequence_end(sequence) && count < items.size(); ++it) {
      Buffer buffer(*it);
      if (buffer.size() > 0) items[count++] = buffer;
    }
  }
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }

  std::array<Buffer, 16> items{};
  std::size_t count = 0;
};
using MutableBuffers = BufferList<boost::asio::mutable_buffer>;
using ConstBuffers = BufferList<boost::asio::const_buffer>;

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  static AnyStream plain(TcpStream stream);
  static AnyStream tls(TlsStream stream);
  // TLS with `context`'s settings, on OpenSSL over memory buffers: every socket read and write is the stream's
  // own, so that write_now() can send a sealed answer at once.
  static AnyStream memory_tls(TcpStream stream, SSL_CTX* context);
  AnyStream(AnyStream&&) noexcept;
  AnyStream& operator=(AnyStream&&) noexcept;
  ~AnyStream();

  bool is_tls() const;
  executor_type get_executor() const noexcept;
  // The TCP layer: time limits, closing, raw reads.
  TcpStream& tcp();
  // The TLS connection's handle (server name, expected peer name), or null for plain TCP.
  SSL* native_tls_handle();

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, MutableBuffers list) { read_some(list, IoHandler(std::move(handler), get_executor())); }, token,
        MutableBuffers(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, ConstBuffers list) { write_some(list, IoHandler(std::move(handler), get_executor())); }, token,
        ConstBuffers(buffers));
  }

  // Writes from `buffers` what the connection takes at once, without waiting and without a turn through the
  // scheduler (a small answer nearly always fits), and says how many of their bytes it took. On TLS the bytes
  // taken are sealed, and some of the records may wait to go out (has_unsent(): a later write or
  // async_flush() sends them first). A stream that cannot write this way takes none.
  template <class ConstBufferSequence>
  std::size_t write_now(const ConstBufferSequence& buffers, ErrorCode& ec) {
    return write_now_list(ConstBuffers(buffers), ec);
  }
  bool has_unsent() const;
  // The connection idles between requests: its next read waits for bytes before it takes a read buffer.
  void idle();
  // Gives back the buffers the last exchange grew, while nothing is under way on the connection but the read
  // that idle() set waiting (a kept-alive one between requests); the next read or write makes them again.
  void release_idle_buffers();
  // Sends what write_now() took and left unsent.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode)>(
        [this](auto handler) { flush_unsent(DoneHandler(std::move(handler), get_executor())); }, token);
  }

  // The TLS handshake; for plain TCP it completes at once.
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode)>(
        [this, type](auto handler) { handshake(type, DoneHandler(std::move(handler), get_executor())); }, token);
  }

  // Ends the connection in order: TLS close_notify, then the TCP half-close.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode)>(
        [this](auto handler) { shutdown(DoneHandler(std::move(handler), get_executor())); }, token);
  }

  void start_teardown(boost::beast::role_type role, DoneHandler handler);
  void teardown_now(boost::beast::role_type role, ErrorCode& ec);

  friend void beast_close_socket(AnyStream& stream) { stream.tcp().close(); }

  struct Impl;

 private:
  explicit AnyStream(std::unique_ptr<Impl> impl);
  void read_some(const MutableBuffers& buffers, IoHandler handler);
  void write_some(const ConstBuffers& buffers, IoHandler handler);
  std::size_t write_now_list(const ConstBuffers& buffers, ErrorCode& ec);
  void flush_unsent(DoneHandler handler);
  void handshake(boost::asio::ssl::stream_base::handshake_type type, DoneHandler handler);
  void shutdown(DoneHandler handler);

  std::unique_ptr<Impl> impl_;
};

// The WebSocket closing handshake's last step, found by argument-dependent lookup.
inline void teardown(boost::beast::role_type role, AnyStream& stream, ErrorCode& ec) {
  stream.teardown_now(role, ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
  stream.start_teardown(role, DoneHandler(std::forward<Handler>(handler), stream.get_executor()));
}

// How the server closes a connection it tracks, whoever holds the stream at the moment. Touched on the
// connection's strand only.
struct CloseHook {
  std::function<void()> close;
  // Tells the server that the connection's client has shown its token and keeps its place.
  std::function<void()> trusted;
};

// Accepts the upgrade `request` on `stream` and runs `handler` on the connection; returns when the handler has
// returned and the connection is closed. Runs on `strand`, the stream's own.
boost::asio::awaitable<void> serve_websocket(AnyStream stream, BeastRequest request, WebSocketHandler handler,
                                             Strand strand, CloseHook& hook);

}  // namespace tavrin::http_detail
