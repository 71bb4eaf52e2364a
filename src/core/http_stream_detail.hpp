// Internal to http_server.cpp and websocket.cpp (it pulls in Beast and Asio SSL; include it nowhere else): the
// stream types the server accepts and the hand-over of an upgraded connection to the WebSocket side.
#pragma once

#include <functional>

#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/http_server.hpp"

namespace tavrin::http_detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// How the server closes a connection it tracks, whoever holds the stream at the moment. Touched on the
// connection's strand only.
struct CloseHook {
  std::function<void()> close;
};

// Accepts the upgrade `request` on `stream` and runs `handler` on the connection; returns when the handler has
// returned and the connection is closed. Runs on `strand`, the stream's own.
boost::asio::awaitable<void> serve_websocket(TcpStream stream, BeastRequest request, WebSocketHandler handler,
                                             Strand strand, CloseHook& hook);
boost::asio::awaitable<void> serve_websocket(TlsStream stream, BeastRequest request, WebSocketHandler handler,
                                             Strand strand, CloseHook& hook);

}  // namespace tavrin::http_detail
