// HTTP/2 for the loopback services, on nghttp2: a connection that begins with the HTTP/2 preface is served here,
// its requests going through the same gate, body limit and routes as HTTP/1.1 requests.
#pragma once

#include <string_view>

#include "core/http_server.hpp"

namespace tavrin::local_tls {

// The client's connection preface (no ALPN is offered, so clients speak HTTP/2 with prior knowledge).
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The HTTP server's alternate protocol for HTTP/2.
HttpAlternateProtocol http2_protocol();

}  // namespace tavrin::local_tls
