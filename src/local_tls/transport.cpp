#include "local_tls/transport.hpp"

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "local_tls/http2.hpp"
#include "local_tls/local_tls.hpp"
#include "platform/socket_peer.hpp"

namespace tavrin::local_tls {

Result<LoopbackListener> bind_loopback_listener(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(errno_error("socket", errno));
  // Lets a restarted process take its port back from connections still in TIME_WAIT; a live listener
  // still holds the port against us.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    Error error = errno_error("bind", err);
    if (err == EADDRINUSE) error.set_code("address_in_use");
    return fail(std::move(error));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    const int err = errno;
    // Another socket bound with SO_REUSEADDR that began to listen first holds the port as surely.
    Error error = errno_error("listen", err);
    if (err == EADDRINUSE) error.set_code("address_in_use");
    return fail(std::move(error));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return fail(errno_error("getsockname", errno));
  }
  return LoopbackListener{std::move(fd), ntohs(bound.sin_port)};
}

Task<void> serve_local_tls(LoopbackListener listener, LocalService service) {
  HttpServerOptions options;
  options.address = "127.0.0.1";
  options.port = listener.port;
  options.listen_fd = listener.fd.release();
  options.body_limit = service.body_limit;
  options.body_limit_status = service.body_limit_status;
  options.body_timeout = service.body_timeout;
  options.body_timeout_status = service.body_timeout_status;
  options.tls = local_tls_server_identity();
  options.handshake_timeout = service.timings.handshake;
  options.head_timeout = service.timings.request_head;
  options.io_timeout = service.timings.io;
  options.alternate = http2_protocol();
  options.max_connections = kMaxLocalConnections;
  options.silent_grace = service.timings.silent_grace;
  options.peer_uid = platform::peer_uid;
  options.gate = std::move(service.gate);
  options.on_accept_error = [](std::string_view error) {
    print_stderr_line(fmt::format("local TLS accept failed: {}", error));
  };
  options.accept_error_pause = std::chrono::seconds(1);
  auto server = std::make_unique<HttpServer>(co_await boost::asio::this_coro::executor, std::move(options));
  for (auto& route : service.routes) server->route(route.method, route.pattern, std::move(route.handler));
  if (auto started = server->start(); !started) {
    print_stderr_line("local TLS accept failed: " + started.error().what());
    co_return;
  }
  std::exception_ptr ended;
  try {
    for (;;) co_await sleep_for(std::chrono::hours(24));
  } catch (...) {
    ended = std::current_exception();
  }
  // Cancelled: the task ends only once the listener has closed and every connection has wound down, so
  // that whoever awaits its end may bind the port again, and nothing the routes hold (a database and its
  // thread) is still alive on the runtime's threads after it.
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  co_await server->stop(std::chrono::milliseconds::zero());
  std::rethrow_exception(ended);
}

}  // namespace tavrin::local_tls
