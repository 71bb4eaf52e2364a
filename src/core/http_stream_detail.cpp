#include "core/http_stream_detail.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/read_area.hpp"
#include "core/tls_errors.hpp"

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
  virtual std::size_t write_now(const ConstBuffers&, ErrorCode&) { return 0; }
  virtual bool has_unsent() const { return false; }
  virtual void flush_unsent(DoneHandler handler);
  virtual void idle() {}
  virtual void release_idle() {}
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

// Sends what the socket takes of `buffers` now; a full socket is no error.
std::size_t send_now(int fd, const ConstBuffers& buffers, ErrorCode& ec) {
  std::array<iovec, 16> parts{};
  for (std::size_t i = 0; i < buffers.count; ++i) {
    parts[i].iov_base = const_cast<void*>(buffers.items[i].data());
    parts[i].iov_len = buffers.items[i].size();
  }
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = buffers.count;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = ErrorCode(errno, net::error::get_system_category());
    return 0;
  }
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
  std::size_t write_now(const ConstBuffers& buffers, ErrorCode& ec) override {
    if (buffers.count == 0) return 0;
    return send_now(stream.socket().native_handle(), buffers, ec);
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

// An error of OpenSSL's queue as asio's TLS stream gives it; a failure that queued none reads as a cut stream.
ErrorCode tls_error(unsigned long code) {
  ERR_clear_error();
  if (code == 0) return net::ssl::error::stream_truncated;
  return ErrorCode(static_cast<int>(code), net::error::get_ssl_category());
}

// Calls `handler` now when `later` (from a completion of this connection's own), else through its executor: an
// operation never completes inside the call that starts it.
void complete_io(IoHandler handler, ErrorCode ec, std::size_t n, bool later) {
  if (later) {
    handler(ec, n);
    return;
  }
  auto executor = handler.get_executor();
  net::post(executor, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
}

void complete_done(DoneHandler handler, ErrorCode ec, bool later) {
  if (later) {
    handler(ec);
    return;
  }
  complete_later(std::move(handler), ec);
}

// The room a memory buffer has made for its bytes, which it keeps once emptied.
std::size_t memory_bio_size(BIO* bio) {
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(bio, &memory);
  return memory == nullptr ? 0 : memory->max;
}

// A socket read's end without the peer's close_notify, as asio's TLS stream tells it.
ErrorCode truncated_if_eof(ErrorCode ec) { return ec == net::error::eof ? ErrorCode(net::ssl::error::stream_truncated) : ec; }

// TLS on OpenSSL over memory buffers: OpenSSL never touches the socket, so each read and write of it is this
// stream's own. A record sealed in memory goes out in one send, and an answer the socket takes at once needs no
// turn through the scheduler (write_now).
struct MemoryTls final : AnyStream::Impl {
  // Pieces of one write up to this size are sealed as one record, as one buffer would be.
  static constexpr std::size_t kJoinedRecord = 16 * 1024;
  // The plaintext one write seals at most: a large body goes out record by record, never copied whole.
  static constexpr std::size_t kMaxSealed = 64 * 1024;
  static constexpr std::size_t kReadSize = 32 * 1024;
  // What an idle connection may keep of its buffers.
  static constexpr std::size_t kKeptWhileIdle = 4 * 1024;

  MemoryTls(TcpStream s, SSL_CTX* context) : stream(std::move(s)) {
    ssl = SSL_new(context);
    BIO* in_bio = BIO_new(BIO_s_mem());
    BIO* out_bio = BIO_new(BIO_s_mem());
    if (ssl == nullptr || in_bio == nullptr || out_bio == nullptr) {
      BIO_free(in_bio);
      BIO_free(out_bio);
      SSL_free(ssl);
      ssl = nullptr;
      return;
    }
    BIO_set_mem_eof_return(in_bio, -1);  // an empty buffer means "more to come", not the end
    SSL_set_bio(ssl, in_bio, out_bio);
    in = in_bio;
    out = out_bio;
  }
  ~MemoryTls() override { SSL_free(ssl); }  // frees the buffers with it

  bool is_tls() const override { return true; }
  TcpStream& tcp() override { return stream; }
  SSL* native() override { return ssl; }

  // Moves what OpenSSL has sealed to the end of `unsent`.
  void take_output() {
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    if (size <= 0) return;
    unsent.append(data, static_cast<std::size_t>(size));
    (void)BIO_reset(out);
  }

  // Sends what the socket takes of `unsent` now; a full socket is no error.
  ErrorCode send_now() {
    const int fd = stream.socket().native_handle();
    while (!unsent.empty()) {
      const ssize_t n = ::send(fd, unsent.data(), unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        unsent.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return ErrorCode(errno, net::error::get_system_category());
    }
    return {};
  }

  // Sends everything sealed so far, then calls `done` (with `later` true when it comes from a completion).
  void flush(std::move_only_function<void(ErrorCode, bool later)> done) {
    take_output();
    if (flushing) {
      flush_waiters.push_back(std::move(done));
      return;
    }
    if (ErrorCode ec = send_now(); ec || unsent.empty()) {
      done(ec, false);
      return;
    }
    flushing = true;
    flush_waiters.push_back(std::move(done));
    in_flight = std::move(unsent);
    unsent.clear();
    net::async_write(stream.socket(), net::buffer(in_flight), [this, alive = std::weak_ptr(life)](ErrorCode ec, std::size_t) {
      if (alive.expired()) return;  // a flush nobody awaits, outlived by its stream
      flushing = false;
      in_flight.clear();
      take_output();
      if (!ec && !unsent.empty()) {
        // Sealed meanwhile: it goes out before the waiters hear.
        auto waiters = std::move(flush_waiters);
        flush_waiters.clear();
        for (auto& waiter : waiters) {
          flush([waiter = std::move(waiter)](ErrorCode e, bool) mutable { waiter(e, true); });
        }
        return;
      }
      auto waiters = std::move(flush_waiters);
      flush_waiters.clear();
      for (auto& waiter : waiters) waiter(ec, true);
    });
  }

  // Seals up to kMaxSealed bytes of `buffers`; how many it took.
  std::size_t seal(const ConstBuffers& buffers, ErrorCode& ec) {
    std::size_t total = 0;
    for (const auto& buffer : buffers) total += buffer.size();
    total = std::min(total, kMaxSealed);
    auto write = [&](const void* data, std::size_t size) {
      clear_tls_error_queue();  // the thread's queue, which other TLS on this thread shares
      if (SSL_write(ssl, data, static_cast<int>(size)) <= 0) ec = tls_error(ERR_get_error());
      return !ec;
    };
    if (buffers.count > 1 && total <= kJoinedRecord) {
      joined.clear();
      for (const auto& buffer : buffers) joined.append(static_cast<const char*>(buffer.data()), buffer.size());
      return write(joined.data(), joined.size()) ? total : 0;
    }
    std::size_t taken = 0;
    for (const auto& buffer : buffers) {
      const std::size_t size = std::min(buffer.size(), total - taken);
      if (size == 0) break;
      if (!write(buffer.data(), size)) return 0;
      taken += size;
    }
    return taken;
  }

  std::size_t write_now(const ConstBuffers& buffers, ErrorCode& ec) override {
    if (ssl == nullptr) {
      ec = net::error::no_memory;
      return 0;
    }
    if (flushing) return 0;  // behind the write under way
    const std::size_t taken = seal(buffers, ec);
    if (ec) return 0;
    take_output();
    ec = send_now();
    return ec ? 0 : taken;
  }

  bool has_unsent() const override { return flushing || !unsent.empty() || BIO_ctrl_pending(out) > 0; }

  void flush_unsent(DoneHandler handler) override {
    flush([handler = std::move(handler)](ErrorCode ec, bool later) mutable {
      complete_done(std::move(handler), ec, later);
    });
  }

  void read_some(const MutableBuffers& buffers, IoHandler handler) override {
    if (ssl == nullptr) {
      complete_io(std::move(handler), net::error::no_memory, 0, false);
      return;
    }
    if (buffers.count == 0) {
      complete_io(std::move(handler), {}, 0, false);
      return;
    }
    if (nothing_buffered()) {
      // A read between records (the next request's, say) would only find OpenSSL's buffers empty: it waits
      // on the socket at once.
      read_socket(buffers.items[0], std::move(handler));
      return;
    }
    read_step(buffers.items[0], std::move(handler), false);
  }

  // Nothing for SSL_read to return or to act on until the peer sends more: no bytes in `in` nor in OpenSSL's
  // record buffers, the handshake done and no close_notify taken.
  bool nothing_buffered() const {
    return BIO_ctrl_pending(in) == 0 && SSL_has_pending(ssl) == 0 && SSL_is_init_finished(ssl) == 1 &&
           (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) == 0 && !flushing && unsent.empty();
  }

  void read_step(net::mutable_buffer into, IoHandler handler, bool later) {
    clear_tls_error_queue();
    const int n = SSL_read(ssl, into.data(), static_cast<int>(std::min<std::size_t>(into.size(), kMaxSealed)));
    if (n > 0) {
      complete_io(std::move(handler), {}, static_cast<std::size_t>(n), later);
      return;
    }
    const int reason = SSL_get_error(ssl, n);
    if (reason == SSL_ERROR_ZERO_RETURN) {
      complete_io(std::move(handler), net::error::eof, 0, later);  // the peer's close_notify
      return;
    }
    if (reason != SSL_ERROR_WANT_READ) {
      complete_io(std::move(handler), tls_error(ERR_get_error()), 0, later);
      return;
    }
    take_output();
    if (!flushing && !unsent.empty()) {
      // What reading made OpenSSL answer (a key update, say) goes out beside the read, never ahead of it: a
      // peer that sends until it is read from must not hold the read up. A failure shows in the next write.
      flush([](ErrorCode, bool) {});
    }
    read_socket(into, std::move(handler));
  }

  // Reads what the socket holds now into `incoming`, without waiting: how many bytes, or the connection's
  // end (eof), or would_block when it holds none.
  std::size_t receive_now(ErrorCode& ec) {
    incoming.ensure(kReadSize);
    for (;;) {
      const ssize_t n = ::recv(stream.socket().native_handle(), incoming.data(), incoming.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = errno == EAGAIN || errno == EWOULDBLOCK ? ErrorCode(net::error::would_block)
                                                   : ErrorCode(errno, net::error::get_system_category());
      return 0;
    }
  }

  // Reads what the socket has next into `in`, then calls `then(handler, ec)` on the handler's executor; `ec`
  // tells a failed read (the connection's end, or this stream closed).
  template <class Handler, class Then>
  void fill_from_socket(Handler handler, Then then) {
    auto slot = handler.get_cancellation_slot();
    auto executor = handler.get_executor();
    if (wait_first) {
      // An idle connection waits for its next bytes holding no read buffer; the buffer comes with them.
      stream.socket().async_wait(
          net::socket_base::wait_read,
          net::bind_cancellation_slot(
              slot, net::bind_executor(executor, [this, handler = std::move(handler), then = std::move(then)](
                                                     ErrorCode ec) mutable {
                if (ec) {
                  then(std::move(handler), ec);
                  return;
                }
                wait_first = false;
                // The socket has bytes: they are read here, not by an asynchronous read, whose completion
                // would take a turn through the scheduler (and the reactor's poll that comes with it).
                ErrorCode read_ec;
                const std::size_t got = receive_now(read_ec);
                if (read_ec == net::error::would_block) {
                  fill_from_socket(std::move(handler), std::move(then));  // woken with nothing to read
                  return;
                }
                if (!read_ec && BIO_write(in, incoming.data(), static_cast<int>(got)) != static_cast<int>(got)) {
                  read_ec = net::error::no_memory;
                }
                then(std::move(handler), read_ec);
              })));
      return;
    }
    incoming.ensure(kReadSize);
    reading_socket = true;
    stream.socket().async_read_some(
        incoming.buffer(),
        net::bind_cancellation_slot(
            slot, net::bind_executor(executor, [this, handler = std::move(handler), then = std::move(then)](
                                                   ErrorCode ec, std::size_t got) mutable {
              reading_socket = false;
              if (!ec && BIO_write(in, incoming.data(), static_cast<int>(got)) != static_cast<int>(got)) {
                ec = net::error::no_memory;
              }
              then(std::move(handler), ec);
            })));
  }

  void read_socket(net::mutable_buffer into, IoHandler handler) {
    fill_from_socket(std::move(handler), [this, into](IoHandler waiting, ErrorCode ec) {
      if (ec) {
        waiting(truncated_if_eof(ec), 0);
        return;
      }
      read_step(into, std::move(waiting), true);
    });
  }

  void write_some(const ConstBuffers& buffers, IoHandler handler) override {
    if (ssl == nullptr) {
      complete_io(std::move(handler), net::error::no_memory, 0, false);
      return;
    }
    ErrorCode ec;
    const std::size_t taken = seal(buffers, ec);
    if (ec || taken == 0) {
      complete_io(std::move(handler), ec, 0, false);
      return;
    }
    flush([handler = std::move(handler), taken](ErrorCode ec, bool later) mutable {
      complete_io(std::move(handler), ec, ec ? 0 : taken, later);
    });
  }

  void handshake(net::ssl::stream_base::handshake_type type, DoneHandler handler) override {
    if (ssl == nullptr) {
      complete_later(std::move(handler), net::error::no_memory);
      return;
    }
    if (type == net::ssl::stream_base::client) {
      SSL_set_connect_state(ssl);
    } else {
      SSL_set_accept_state(ssl);
    }
    handshake_step(std::move(handler), false);
  }

  void handshake_step(DoneHandler handler, bool later) {
    ERR_clear_error();
    const int done = SSL_do_handshake(ssl);
    const int reason = done == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, done);
    if (done != 1 && reason != SSL_ERROR_WANT_READ) {
      const ErrorCode ec = tls_error(ERR_get_error());
      // An alert OpenSSL wrote tells the peer why; it is sent as asio's stream sends it.
      flush([handler = std::move(handler), ec, later](ErrorCode, bool flushed_later) mutable {
        complete_done(std::move(handler), ec, later || flushed_later);
      });
      return;
    }
    flush([this, handler = std::move(handler), finished = done == 1, later](ErrorCode ec, bool flushed_later) mutable {
      if (ec || finished) {
        complete_done(std::move(handler), ec, later || flushed_later);
        return;
      }
      fill_from_socket(std::move(handler), [this](DoneHandler waiting, ErrorCode read_ec) {
        if (read_ec) {
          waiting(truncated_if_eof(read_ec));
          return;
        }
        handshake_step(std::move(waiting), true);
      });
    });
  }

  void shutdown(DoneHandler handler) override {
    if (ssl == nullptr) {
      complete_later(std::move(handler), net::error::no_memory);
      return;
    }
    ERR_clear_error();
    const int sent = SSL_shutdown(ssl);  // 1 once the peer's close_notify has come too
    if (sent < 0) {
      complete_later(std::move(handler), tls_error(ERR_get_error()));  // before the handshake ended, say
      return;
    }
    flush([this, handler = std::move(handler), sent](ErrorCode ec, bool later) mutable {
      if (ec || sent == 1) {
        complete_done(std::move(handler), ec, later);
        return;
      }
      await_close_notify(std::move(handler));
    });
  }

  // Reads until the peer's close_notify (or its end), as asio's stream does before it calls a shutdown done.
  void await_close_notify(DoneHandler handler) {
    fill_from_socket(std::move(handler), [this](DoneHandler waiting, ErrorCode ec) {
      if (ec) {
        waiting(ec == net::error::eof ? ErrorCode() : ec);
        return;
      }
      ERR_clear_error();
      const int done = SSL_shutdown(ssl);
      if (done == 1) {
        waiting({});
        return;
      }
      if (SSL_get_error(ssl, done) != SSL_ERROR_WANT_READ) {
        waiting(tls_error(ERR_get_error()));
        return;
      }
      await_close_notify(std::move(waiting));
    });
  }

  void idle() override { wait_first = true; }

  // Between requests nothing is under way but a read that waits for bytes holding no buffer: the buffers of
  // the last exchange go back to the heap, OpenSSL's own with them. Those no larger than a usual small
  // exchange needs are kept; the memory buffers are made anew when one grew past that (an emptied one keeps
  // its largest size).
  void release_idle() override {
    if (ssl == nullptr || flushing || reading_socket || !unsent.empty() || BIO_ctrl_pending(in) > 0 ||
        BIO_ctrl_pending(out) > 0 || SSL_pending(ssl) > 0) {
      return;
    }
    incoming.release();
    for (std::string* text : {&unsent, &in_flight, &joined}) {
      if (text->capacity() > kKeptWhileIdle) std::string().swap(*text);
    }
    (void)SSL_free_buffers(ssl);  // refused only while a record is under way
    if (memory_bio_size(in) > kKeptWhileIdle || memory_bio_size(out) > kKeptWhileIdle) {
      BIO* in_bio = BIO_new(BIO_s_mem());
      BIO* out_bio = BIO_new(BIO_s_mem());
      if (in_bio != nullptr && out_bio != nullptr) {
        BIO_set_mem_eof_return(in_bio, -1);
        SSL_set_bio(ssl, in_bio, out_bio);  // frees the old pair
        in = in_bio;
        out = out_bio;
      } else {
        BIO_free(in_bio);
        BIO_free(out_bio);
      }
    }
  }

  void start_teardown(beast::role_type, DoneHandler handler) override { shutdown(std::move(handler)); }

  void teardown_now(beast::role_type, ErrorCode& ec) override {
    if (ssl == nullptr) return;
    ERR_clear_error();
    (void)SSL_shutdown(ssl);
    take_output();
    net::write(stream.socket(), net::buffer(unsent), ec);
    unsent.clear();
  }

  TcpStream stream;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // what the peer sent, for OpenSSL to read
  BIO* out = nullptr;  // what OpenSSL wrote for the peer
  ReadArea incoming;  // one socket read's bytes, on their way into `in`
  std::string unsent;          // sealed, not yet taken by the socket
  std::string in_flight;       // sealed, being written
  std::string joined;          // the pieces of one small write, joined into one record
  bool flushing = false;
  bool wait_first = false;      // idle(): the next read waits for bytes before it takes `incoming`
  bool reading_socket = false;  // a socket read into `incoming` is under way
  std::vector<std::move_only_function<void(ErrorCode, bool)>> flush_waiters;
  std::shared_ptr<int> life = std::make_shared<int>(0);
};

}  // namespace any_stream_impl

void AnyStream::Impl::flush_unsent(DoneHandler handler) { any_stream_impl::complete_later(std::move(handler), {}); }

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

AnyStream AnyStream::memory_tls(TcpStream stream, SSL_CTX* context) {
  return AnyStream(std::make_unique<any_stream_impl::MemoryTls>(std::move(stream), context));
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
std::size_t AnyStream::write_now_list(const ConstBuffers& buffers, ErrorCode& ec) {
  return impl_->write_now(buffers, ec);
}
bool AnyStream::has_unsent() const { return impl_->has_unsent(); }
void AnyStream::idle() { impl_->idle(); }
void AnyStream::release_idle_buffers() { impl_->release_idle(); }
void AnyStream::flush_unsent(DoneHandler handler) { impl_->flush_unsent(std::move(handler)); }
void AnyStream::handshake(net::ssl::stream_base::handshake_type type, DoneHandler handler) {
  impl_->handshake(type, std::move(handler));
}
void AnyStream::shutdown(DoneHandler handler) { impl_->shutdown(std::move(handler)); }
void AnyStream::start_teardown(beast::role_type role, DoneHandler handler) {
  impl_->start_teardown(role, std::move(handler));
}
void AnyStream::teardown_now(beast::role_type role, ErrorCode& ec) { impl_->teardown_now(role, ec); }

}  // namespace tavrin::http_detail
