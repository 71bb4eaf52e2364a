#include "core/http_server.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <utility>

#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "core/http_server_detail.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tavrin {
namespace http_server_impl {

constexpr std::string_view kTlsProtocolsStep = "local TLS protocols";
constexpr std::string_view kTlsCertificateStep = "local TLS certificate";

Result<std::unique_ptr<net::ssl::context>> make_server_tls(const TlsServerIdentity& identity) {
  // The process's own identity cannot be refused with sound material; when it is, no loopback service can
  // be offered and the process stops, naming the step.
  const auto refused = [&](std::string_view step, std::string detail) -> Error {
    if (identity.stop_process_on_failure) {
      print_stderr_line(step);
      std::abort();
    }
    return Error(std::move(detail));
  };
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return fail(refused(kTlsProtocolsStep, "set the lowest TLS version"));
  }
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::single_dh_use);
  // Key exchange on OpenSSL's fast paths whatever the system's configuration puts first (a P-384 exchange costs
  // twenty times an X25519 one): a client whose first key share is another group is asked again for one of
  // these, which every TLS 1.3 client offers.
  if (SSL_CTX_set1_groups_list(ctx->native_handle(), "X25519:P-256") != 1) {
    return fail(refused(kTlsProtocolsStep, "set TLS key exchange groups"));
  }
  boost::system::error_code ec;
  ctx->use_certificate_chain(net::buffer(identity.certificate_chain_pem), ec);
  if (ec) return fail(refused(kTlsCertificateStep, fmt::format("read certificate chain: {}", ec.message())));
  ctx->use_private_key(net::buffer(identity.private_key_pem), net::ssl::context::pem, ec);
  if (ec) return fail(refused(kTlsCertificateStep, fmt::format("read private key: {}", ec.message())));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return fail(refused(kTlsCertificateStep, "the private key does not belong to the certificate"));
  }
  return ctx;
}

}  // namespace http_server_impl

// HttpServer

HttpServer::HttpServer(net::any_io_executor executor, HttpServerOptions options) : state_(std::make_shared<State>()) {
  state_->executor = pool_executor(executor);
  state_->options = std::move(options);
}

HttpServer::~HttpServer() {
  http_server_impl::begin_stop(state_, std::chrono::milliseconds::zero());
  if (state_->options.listen_fd >= 0) ::close(state_->options.listen_fd);  // never adopted
}

void HttpServer::route(std::string_view method, std::string_view pattern, HttpHandler handler) {
  http_server_impl::Route route{std::string(method), std::string(pattern), http_server_impl::parse_pattern(pattern),
                                std::move(handler)};
  for (auto& existing : state_->routes) {
    if (existing.method == route.method && existing.pattern == route.pattern) {
      existing = std::move(route);
      return;
    }
  }
  state_->routes.push_back(std::move(route));
}

void HttpServer::websocket(std::string_view pattern, WebSocketHandler handler) {
  route("GET", pattern, [handler = std::move(handler)](const HttpRequest&) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::accept_websocket(handler);
  });
}

Status HttpServer::start() {
  State& st = *state_;
  if (st.started) return fail("the server is already started");
  boost::system::error_code ec;
  const auto address = net::ip::make_address(st.options.address, ec);
  if (ec) return fail(fmt::format("invalid listen address {}: {}", st.options.address, ec.message()));
  if (st.options.tls) {
    TAVRIN_ASSIGN_OR_RETURN(st.ssl, http_server_impl::make_server_tls(*st.options.tls), "load TLS identity");
  }
  const tcp::endpoint endpoint(address, st.options.port);
  const std::string where = address.is_v6() ? fmt::format("[{}]:{}", st.options.address, st.options.port)
                                            : fmt::format("{}:{}", st.options.address, st.options.port);
  http_detail::Strand strand = net::make_strand(st.executor);
  auto acceptor = std::make_unique<tcp::acceptor>(strand);
  if (st.options.listen_fd >= 0) {
    acceptor->assign(endpoint.protocol(), std::exchange(st.options.listen_fd, -1), ec);
    if (ec) return fail(fmt::format("adopt listener for {}: {}", where, ec.message()));
  } else {
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return fail(fmt::format("open {}: {}", where, ec.message()));
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor->bind(endpoint, ec);
    if (ec) return fail(fmt::format("bind {}: {}", where, ec.message()));
    acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("listen {}: {}", where, ec.message()));
  }
  st.port = acceptor->local_endpoint(ec).port();
  {
    std::lock_guard lock(st.mutex);
    if (st.stopping) return fail("the server is stopped");
    st.accepting = true;
  }
  st.accept_strand.emplace(std::move(strand));
  st.acceptor = std::move(acceptor);
  st.started = true;
  net::co_spawn(*st.accept_strand, http_server_impl::accept_loop(state_), net::detached);
  return {};
}

std::uint16_t HttpServer::port() const { return state_->port; }

std::string HttpServer::base_url() const {
  const auto& address = state_->options.address;
  const bool v6 = address.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", state_->options.tls ? "https" : "http", v6 ? "[" : "", address, v6 ? "]" : "",
                     state_->port);
}

net::awaitable<void> HttpServer::stop(std::chrono::milliseconds grace) {
  auto st = state_;
  http_server_impl::begin_stop(st, grace);
  // Named, not a temporary in the co_await expression: GCC 12 destroys such a closure twice.
  auto wait_for_drain = [st](auto handler) {
    auto executor = net::get_associated_executor(handler, st->executor);
    http_server_impl::when_drained(*st, [handler = std::move(handler), executor]() mutable {
      net::post(executor, std::move(handler));
    });
  };
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(wait_for_drain, net::use_awaitable);
}

void HttpServer::stop_blocking(std::chrono::milliseconds grace) {
  http_server_impl::begin_stop(state_, grace);
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  http_server_impl::when_drained(*state_, [done] { done->set_value(); });
  const auto limit = std::max(grace, std::chrono::milliseconds::zero()) + state_->options.stop_close_limit;
  if (future.wait_for(limit) == std::future_status::ready) return;
  // Closed once more from here, in case the grace's own close could not run; whatever still holds on then
  // ends with the process (the server's state lives on with it).
  http_server_impl::force_close_all(state_);
  std::size_t open = 0;
  bool accepting = false;
  {
    std::lock_guard lock(state_->mutex);
    open = state_->connections.size();
    accepting = state_->accepting;
  }
  log_warn("http", "{}:{} stopped without waiting for {} connection(s){} still open {} ms after the stop began",
           state_->options.address, state_->port, open, accepting ? " and its listener" : "", limit.count());
}

}  // namespace tavrin
