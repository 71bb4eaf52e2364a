// The accept loop of the program's loopback HTTPS services: a listener bound to 127.0.0.1 beforehand
// (so that the owner reports bind failures itself), served with the local service certificate, at most
// 128 connections at once, each handshake given 5 seconds and each request head 5 seconds more. A client
// that begins with the HTTP/2 preface is served HTTP/2 (there is no ALPN), any other HTTP/1.1.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/http_server.hpp"
#include "core/runtime.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::local_tls {

// A TCP socket bound to 127.0.0.1 and listening.
struct LoopbackListener {
  platform::UniqueFd fd;
  std::uint16_t port = 0;
};

// Binds 127.0.0.1:`port` (0: the system chooses). A port held by another socket fails with code
// "address_in_use"; other failures carry the system's text.
[[nodiscard]] Result<LoopbackListener> bind_loopback_listener(std::uint16_t port);

struct LocalRoute {
  std::string method;
  std::string pattern;  // HttpServer's patterns
  HttpHandler handler;
};

// How long a client of a loopback service may take. Tests shorten them.
struct LocalTimings {
  std::chrono::milliseconds handshake{std::chrono::seconds(5)};
  // A request's whole head: for a connection's first request counted from the end of the handshake, for
  // later ones from their first byte. The program's clients send their head at once; without this, a few
  // clients trickling bytes would hold every connection permit.
  std::chrono::milliseconds request_head{std::chrono::seconds(5)};
  // One write, one read of a request body, and the wait of an answer for the client's flow-control window: an
  // HTTP/2 stream whose answer cannot go out in time is reset.
  std::chrono::milliseconds io{std::chrono::seconds(60)};
  // How long a new connection may stay silent before a full listener takes it for a holder.
  std::chrono::milliseconds silent_grace{20};
};

// What a loopback service serves: its routes, the largest request body its handlers read, and a check
// of every request's head that runs before routing and before the body is read.
struct LocalService {
  std::vector<LocalRoute> routes;
  std::size_t body_limit = 8 * 1024 * 1024;
  // The answer to a larger body, and how long a whole body may take to arrive (zero: the server's default).
  int body_limit_status = 413;
  std::chrono::milliseconds body_timeout{0};
  // The answer to a body late past `body_timeout`; none: the request is cut without one.
  std::optional<int> body_timeout_status{};
  std::function<std::optional<HttpResponse>(const HttpRequest& head)> gate{};
  LocalTimings timings{};
};

inline constexpr std::size_t kMaxLocalConnections = 128;

// Serves `service` over HTTPS on `listener` until the awaiting task is cancelled, which closes the
// listener and every connection; the task ends once they have closed. Never completes otherwise.
Task<void> serve_local_tls(LoopbackListener listener, LocalService service);

}  // namespace tavrin::local_tls
