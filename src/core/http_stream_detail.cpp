#include "core/http_stream_detail.hpp"

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tavrin::http_detail {

namespace net = boost::asio;
namespace beast = boost::beast;

struct AnyStream::Impl {
  virtual ~Impl() = default;
  virtual bool is_tls() const = 0;
  virtual TcpStream& tcp() = 0;
  virtual SSL* native() = 0;
  virtual void read_some(const MutableBuffers& buffers, IoHandler handler) = 0;
  virtual void write_some(const ConstBuffers& buffers, IoHandler handler) = 0;
  virtual void handshake(net::ssl::stream_base::handshake_type type, DoneHandler handler) = 0;
  virtual void shutdown(DoneHandler handler) = 0;
  virtual void start_teardown(beast::role_type role, DoneHandler handler) = 0;
  virtual void teardown_now(beast::role_type role, ErrorCode& ec) = 0;
};

namespace any_stream_impl {

// Completes `handler` with `ec` through its own executor, never inline.
void complete_later(DoneHandler handler, ErrorCode ec) {
  auto executor = handler.get_executor();
  net::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

struct Plain final : AnyStream::Impl {
  explicit Plain(TcpStream s) : stream(std::move(s)) {}

  bool is_tls() const override { return false; }
  TcpStream& tcp() override { return stream; }
  SSL* native() override { return nullptr; }
  void read_some(const MutableBuffers& buffers, IoHandler handler) override {
    stream.async_read_some(buffers, std::move(handler));
  }
  void write_some(const ConstBuffers& buffers, IoHandler handler) override {
    stream.async_write_some(buffers, std::move(handler));
  }
  void handshake(net::ssl::stream_base::handshake_type, DoneHandler handler) override {
    complete_later(std::move(handler), {});
  }
  void shutdown(DoneHandler handler) override {
    ErrorCode ec;
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
    complete_later(std::move(handler), ec);
  }
  void start_teardown(beast::role_type role, DoneHandler handler) override {
    beast::websocket::async_teardown(role, stream.socket(), std::move(handler));
  }
  void teardown_now(beast::role_type role, ErrorCode& ec) override {
    beast::websocket::teardown(role, stream.socket(), ec);
  }

  TcpStream stream;
};

struct Tls final : AnyStream::Impl {
  explicit Tls(TlsStream s) : stream(std::move(s)) {}

  bool is_tls() const override { return true; }
  TcpStream& tcp() override { return beast::get_lowest_layer(stream); }
  SSL* native() override { return stream.native_handle(); }
  void read_some(const MutableBuffers& buffers, IoHandler handler) override {
    stream.async_read_some(buffers, std::move(handler));
  }
  void write_some(const ConstBuffers& buffers, IoHandler handler) override {
    stream.async_write_some(buffers, std::move(handler));
  }
  void handshake(net::ssl::stream_base::handshake_type type, DoneHandler handler) override {
    stream.async_handshake(type, std::move(handler));
  }
  void shutdown(DoneHandler handler) override { stream.async_shutdown(std::move(handler)); }
  void start_teardown(beast::role_type role, DoneHandler handler) override {
    async_teardown(role, stream, std::move(handler));
  }
  void teardown_now(beast::role_type role, ErrorCode& ec) override { teardown(role, stream, ec); }

  TlsStream stream;
};

}  // namespace any_stream_impl

AnyStream::AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

AnyStream AnyStream::plain(TcpStream stream) {
  return AnyStream(std::make_unique<any_stream_impl::Plain>(std::move(stream)));
}

AnyStream AnyStream::tls(TlsStream stream) {
  return AnyStream(std::make_unique<any_stream_impl::Tls>(std::move(stream)));
}

bool AnyStream::is_tls() const { return impl_->is_tls(); }
AnyStream::executor_type AnyStream::get_executor() const noexcept { return impl_->tcp().get_executor(); }
TcpStream& AnyStream::tcp() { return impl_->tcp(); }
SSL* AnyStream::native_tls_handle() { return impl_->native(); }

void AnyStream::read_some(const MutableBuffers& buffers, IoHandler handler) {
  impl_->read_some(buffers, std::move(handler));
}
void AnyStream::write_some(const ConstBuffers& buffers, IoHandler handler) {
  impl_->write_some(buffers, std::move(handler));
}
void AnyStream::handshake(net::ssl::stream_base::handshake_type type, DoneHandler handler) {
  impl_->handshake(type, std::move(handler));
}
void AnyStream::shutdown(DoneHandler handler) { impl_->shutdown(std::move(handler)); }
void AnyStream::start_teardown(beast::role_type role, DoneHandler handler) {
  impl_->start_teardown(role, std::move(handler));
}
void AnyStream::teardown_now(beast::role_type role, ErrorCode& ec) { impl_->teardown_now(role, ec); }

}  // namespace tavrin::http_detail
