// One connection of the HTTP server, from its TLS handshake to its close: its requests read, routed and answered
// in turn, each wait bounded by the connection's one deadline.
#include "core/http_server_detail.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "core/http_deadline.hpp"
#include "core/log.hpp"

namespace tavrin {
namespace http_server_impl {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// After refusing a request whose body is still arriving, read and drop this much (or for this long) before closing:
// closing with unread data makes the kernel reset the connection, and the client may lose the refusal.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
constexpr auto kTlsShutdownTime = std::chrono::seconds(2);

using http_detail::ConnectionDeadline;

// Waits until the client's first bytes (or its end) can be read; false when `at` passes first (the deadline then
// closes the connection) or the connection is closed meanwhile.
net::awaitable<bool> first_bytes(tcp::socket& socket, ConnectionDeadline& deadline,
                                 std::chrono::steady_clock::time_point at) {
  deadline.at(at);
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
  co_return !ec && !deadline.expired();
}

// Beast's request parser with the request handed on as its message: the method, target and fields go
// straight into it (the trailer's fields of a chunked body after the head's), the body as Beast's string
// body reads it. The parsing, its limits and its errors are Beast's own.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(const Peer& peer) {
    request_.peer_address = peer.address;
    request_.peer_port = peer.port;
  }

  HttpRequest& request() { return request_; }
  // As parsed (HTTP/1.1 until the request line has come).
  unsigned version() const { return version_; }
  http::verb verb() const { return verb_; }

  // The first field of `name`'s list of tokens holds `token`, as Beast's message looks at it.
  bool first_field_has_token(std::string_view name, std::string_view token) const {
    const std::optional<std::string_view> value = request_.headers.get(name);
    return value && http::token_list{beast::string_view(value->data(), value->size())}.exists(
                        beast::string_view(token.data(), token.size()));
  }
  bool keep_alive() const {
    return version_ < 11 ? first_field_has_token("connection", "keep-alive") : !first_field_has_token("connection", "close");
  }
  bool websocket_upgrade() const {
    return version_ >= 11 && verb_ == http::verb::get && first_field_has_token("connection", "upgrade") &&
           first_field_has_token("upgrade", "websocket");
  }

  // The request's head as Beast's message, for the WebSocket handshake.
  http_detail::BeastRequest beast_request() const {
    http_detail::BeastRequest out;
    if (verb_ != http::verb::unknown) {
      out.method(verb_);
    } else {
      out.method_string(request_.method);
    }
    out.target(request_.target);
    out.version(version_);
    for (const auto& field : request_.headers.fields()) out.insert(field.name, field.value);
    return out;
  }

 private:
  void on_request_impl(http::verb method, beast::string_view method_text, beast::string_view target, int version,
                       boost::system::error_code&) override {
    verb_ = method;
    version_ = static_cast<unsigned>(version);
    request_.method.assign(method_text.data(), method_text.size());
    request_.target.assign(target.data(), target.size());
    std::string_view local = request_.target;
    // A target in absolute form ("http://host/a?b", which a server must accept) is routed by its path.
    const auto scheme_end = local.find("://");
    const bool absolute = scheme_end != std::string_view::npos && (ascii_iequals(local.substr(0, scheme_end), "http") ||
                                                                   ascii_iequals(local.substr(0, scheme_end), "https"));
    if (absolute) {
      local.remove_prefix(scheme_end + 3);
      const auto path_start = local.find_first_of("/?");
      local = path_start == std::string_view::npos ? std::string_view() : local.substr(path_start);
    }
    const auto question = local.find('?');
    request_.path = std::string(local.substr(0, question));
    if (absolute && request_.path.empty()) request_.path = "/";
    if (question != std::string_view::npos) request_.query = std::string(local.substr(question + 1));
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    // Trimmed as Beast's fields store a value.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    request_.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) override {
    if (length) {
      if (*length > request_.body.max_size()) {
        ec = http::error::buffer_overflow;
        return;
      }
      request_.body.reserve(static_cast<std::size_t>(*length));
    }
    ec = {};
  }
  std::size_t append(beast::string_view body, boost::system::error_code& ec) {
    if (body.size() > request_.body.max_size() - request_.body.size()) {
      ec = http::error::buffer_overflow;
      return 0;
    }
    request_.body.append(body.data(), body.size());
    ec = {};
    return body.size();
  }
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override { return append(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code& ec) override {
    return append(body, ec);
  }
  void on_finish_impl(boost::system::error_code& ec) override { ec = {}; }

  HttpRequest request_;
  unsigned version_ = 11;
  http::verb verb_ = http::verb::unknown;
};

bool is_token_char(unsigned char c) {
  return c > 32 && c < 127 && std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Handlers may put outside text into a header; a line break there would let it write headers (or a whole response)
// of its own. Fields with a malformed name are dropped, line breaks and NULs in values removed.
template <class Insert>
void for_each_safe_header(const HttpHeaders& from, Insert insert) {
  std::string cleaned;
  for (const auto& field : from.fields()) {
    if (field.name.empty() ||
        !std::all_of(field.name.begin(), field.name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
      continue;
    }
    auto breaks_line = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (std::none_of(field.value.begin(), field.value.end(), breaks_line)) {
      insert(std::string_view(field.name), std::string_view(field.value));
      continue;
    }
    cleaned = field.value;
    std::erase_if(cleaned, breaks_line);
    insert(std::string_view(field.name), std::string_view(cleaned));
  }
}

template <class Fields>
void copy_headers(const HttpHeaders& from, http::header<false, Fields>& to) {
  for_each_safe_header(from, [&to](std::string_view name, std::string_view value) { to.insert(name, value); });
}

unsigned valid_status(int status) { return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500U; }

using http_detail::AnyStream;

// Writes all of `buffers`: at once when the connection takes them, as it nearly always does on loopback,
// without a turn through the scheduler; what is left, when it can.
template <class Buffers>
net::awaitable<boost::system::error_code> write_all(AnyStream& stream, const Buffers& buffers) {
  boost::system::error_code ec;
  const std::size_t taken = stream.write_now(buffers, ec);
  if (ec) co_return ec;
  if (taken < beast::buffer_bytes(buffers)) {
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(taken);
    auto [ec_rest, n_rest] = co_await net::async_write(stream, rest, kUseTuple);
    if (ec_rest) co_return ec_rest;
  }
  if (stream.has_unsent()) {
    auto [ec_flush] = co_await stream.async_flush(kUseTuple);
    co_return ec_flush;
  }
  co_return boost::system::error_code{};
}

class ChunkWriter final : public HttpStreamWriter {
 public:
  ChunkWriter(AnyStream& stream, ConnectionDeadline& deadline, bool chunked, std::chrono::milliseconds timeout)
      : stream_(stream), deadline_(deadline), chunked_(chunked), timeout_(timeout) {}

  net::awaitable<Status> write(std::string_view data) override {
    if (failed_) co_return fail("the response stream is closed");
    if (ended_) co_return fail("the response body has ended");
    if (data.empty()) co_return Status{};
    deadline_.after(timeout_);
    boost::system::error_code ec;
    if (chunked_) {
      const auto chunk = http::make_chunk(net::buffer(data.data(), data.size()));
      ec = co_await write_all(stream_, chunk);
    } else {
      ec = co_await write_all(stream_, net::const_buffer(data.data(), data.size()));
    }
    // Between writes the answer waits on its producer, which keeps its own limits.
    deadline_.clear();
    ec = deadline_.explain(ec);
    if (ec) {
      failed_ = true;
      co_return fail(fmt::format("write response stream: {}", ec.message()));
    }
    co_return Status{};
  }

  net::awaitable<Status> write_last(std::string_view data) override {
    if (!chunked_) co_return co_await write(data);
    if (failed_) co_return fail("the response stream is closed");
    if (ended_) co_return fail("the response body has ended");
    deadline_.after(timeout_);
    boost::system::error_code ec;
    // Named before the await: GCC 12 mishandles temporaries made inside a co_await expression.
    const auto chunk = http::make_chunk(net::buffer(data.data(), data.size()));
    const auto last = http::make_chunk_last();
    if (data.empty()) {
      ec = co_await write_all(stream_, last);
    } else {
      const auto both = beast::buffers_cat(chunk, last);
      ec = co_await write_all(stream_, both);
    }
    deadline_.clear();
    ec = deadline_.explain(ec);
    if (ec) {
      failed_ = true;
      co_return fail(fmt::format("write response stream: {}", ec.message()));
    }
    ended_ = true;
    co_return Status{};
  }

  bool failed() const { return failed_; }
  // The body's end has gone out with its last chunk.
  bool ended() const { return ended_; }

 private:
  AnyStream& stream_;
  ConnectionDeadline& deadline_;
  bool chunked_;
  std::chrono::milliseconds timeout_;
  bool failed_ = false;
  bool ended_ = false;
};

// How often a streamed answer looks at the connection's state while the client has sent bytes it does not read.
constexpr auto kClientGoneRecheck = std::chrono::milliseconds(250);

bool peer_has_closed(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
  return info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_LAST_ACK;
}

// Completes once the client has closed its end or the connection broke, so that a streamed answer waiting on
// something slow (a backend that has not spoken yet) is cancelled then, not when its own limit passes. Bytes
// the client sends meanwhile (a pipelined request, a TLS record) stay unread for the next request; the state
// is then looked at again now and then.
net::awaitable<void> until_client_gone(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
    if (ec == net::error::operation_aborted) {
      // Cancelled because the answer ended first: nothing to tell.
      co_return;
    }
    if (ec || peer_has_closed(socket.native_handle())) co_return;
    net::steady_timer pause(co_await net::this_coro::executor, kClientGoneRecheck);
    auto [ec_pause] = co_await pause.async_wait(kUseTuple);
    if (ec_pause) co_return;
  }
}

// The response head as it goes on the wire: the bytes Beast's serializer writes for it (the status line,
// each field as stored, in order, and the blank line), put together without the serializer's buffer views.
template <class Body>
std::string header_text(const http::response<Body>& head) {
  const unsigned version = head.version();
  const unsigned code = head.result_int();
  const beast::string_view reason = head.reason();
  std::size_t size = 13 + reason.size() + 4;
  for (const auto& field : head) size += field.name_string().size() + 4 + field.value().size();
  std::string out;
  out.reserve(size);
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + (code / 10) % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& field : head) {
    const beast::string_view name = field.name_string();
    const beast::string_view value = field.value();
    out.append(name.data(), name.size());
    out += ": ";
    out.append(value.data(), value.size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// The head of a whole answer to an HTTP/1.1 request, as Beast's message would make it (the handler's fields
// copied, trimmed as Beast trims them, then "Connection: close" when the connection ends and the body's
// length), written without building the message; none when Beast's own rules are needed: a field the
// framing sets, a status whose body must stay empty, a field too long for Beast to hold.
std::optional<std::string> plain_head_text(const HttpResponse& response, unsigned status, bool keep_alive) {
  if (status < 200 || status == 204 || status == 304) return std::nullopt;
  for (const auto& field : response.headers.fields()) {
    if (ascii_iequals(field.name, "connection") || ascii_iequals(field.name, "content-length") ||
        ascii_iequals(field.name, "transfer-encoding") || field.name.size() > 60000 || field.value.size() > 60000) {
      return std::nullopt;
    }
  }
  const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string out;
  out.reserve(64 + reason.size() + response.headers.fields().size() * 48);
  out += "HTTP/1.1 ";
  out += static_cast<char>('0' + status / 100);
  out += static_cast<char>('0' + (status / 10) % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for_each_safe_header(response.headers, [&out](std::string_view name, std::string_view value) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    out.append(name);
    out += ": ";
    out.append(value);
    out += "\r\n";
  });
  if (!keep_alive) out += "Connection: close\r\n";
  out += "Content-Length: ";
  out += std::to_string(response.body.size());
  out += "\r\n\r\n";
  return out;
}

// Answers whether the connection may serve another request.
net::awaitable<bool> write_streamed(State& st, AnyStream& stream, ConnectionDeadline& deadline, HttpResponse& response,
                                    unsigned version, bool keep_alive) {
  // HTTP/1.0 has no chunked coding: the body then ends with the connection.
  const bool chunked = version >= 11;
  if (!chunked) keep_alive = false;
  http::response<http::empty_body> head{static_cast<http::status>(valid_status(response.status)), version};
  copy_headers(response.headers, head.base());
  head.erase(http::field::content_length);
  if (chunked) head.chunked(true);
  head.keep_alive(keep_alive);
  deadline.after(st.options.io_timeout);
  boost::system::error_code ec;
  const std::string head_text = header_text(head);
  if (response.body.empty()) {
    ec = co_await write_all(stream, net::buffer(head_text));
  } else {
    // What the producer had at hand goes out with the head, in one write.
    const std::string& first = response.body;
    if (chunked) {
      const auto both = beast::buffers_cat(net::buffer(head_text), http::make_chunk(net::buffer(first)));
      ec = co_await write_all(stream, both);
    } else {
      const auto both = beast::buffers_cat(net::buffer(head_text), net::buffer(first));
      ec = co_await write_all(stream, both);
    }
  }
  deadline.clear();
  if (ec) co_return false;

  ChunkWriter writer(stream, deadline, chunked, st.options.io_timeout);
  // The race below ends at the first branch that completes without throwing: a producer's exception is
  // turned into its failure here so that it ends the race at once.
  auto produce = [&response, &writer]() -> net::awaitable<Status> {
    try {
      co_return co_await response.stream(writer);
    } catch (const std::exception& e) {
      co_return fail(fmt::format("the producer threw: {}", e.what()));
    } catch (...) {
      co_return fail("the producer threw an exception of unknown type");
    }
  };
  using namespace net::experimental::awaitable_operators;
  auto ended = co_await (produce() || until_client_gone(stream.tcp().socket()));
  const bool client_gone = ended.index() == 1;
  Status produced = client_gone ? Status{} : std::get<0>(std::move(ended));
  if (client_gone) co_return false;
  // A client that went away is no fault of ours; anything else ending a stream early is.
  if (!produced && !writer.failed()) log_warn("http", "response stream cut short: {}", produced.error().what());
  // A failed producer leaves the body without its last chunk, so the client sees the stream cut, not complete.
  if (!produced || writer.failed()) co_return false;
  if (chunked && !writer.ended()) {
    deadline.after(st.options.io_timeout);
    const auto last = http::make_chunk_last();
    if (co_await write_all(stream, last)) co_return false;
  }
  co_return keep_alive;
}

// Sends a refusal with "Connection: close", half-closes and drains what the client still sends.
net::awaitable<void> refuse_and_linger(State& st, AnyStream& stream, ConnectionDeadline& deadline, unsigned version,
                                       int status, HttpResponse* answer = nullptr, bool head_method = false) {
  http::response<http::string_body> res{static_cast<http::status>(valid_status(status)), version};
  if (answer != nullptr) {
    copy_headers(answer->headers, res.base());
    res.body() = std::move(answer->body);
  }
  res.keep_alive(false);
  res.prepare_payload();
  auto& lowest = stream.tcp();
  deadline.after(st.options.io_timeout);
  boost::system::error_code ec;
  if (head_method) {
    // The length the GET would have, without the body.
    http::response<http::empty_body> bare{std::move(res.base())};
    auto [ec_write, n_write] = co_await http::async_write(stream, bare, kUseTuple);
    ec = ec_write;
  } else {
    auto [ec_write, n_write] = co_await http::async_write(stream, res, kUseTuple);
    ec = ec_write;
  }
  if (ec) co_return;
  boost::system::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  deadline.after(kLingerTime);
  std::array<char, 16384> sink;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [read_ec, read] = co_await lowest.async_read_some(net::buffer(sink), kUseTuple);
    if (read_ec) break;
    drained += read;
  }
}

// Parses what `buffer` holds and reads only when the parser needs more, until `done` holds for the parser: a
// request that arrived whole (the usual case) is parsed at once, without a turn through the scheduler that an
// asynchronous read of buffered bytes would post. The errors are those of Beast's reads.
template <class Parser, class Done>
net::awaitable<boost::system::error_code> parse_until(AnyStream& stream, beast::flat_buffer& buffer, Parser& parser,
                                                      Done done) {
  boost::system::error_code ec;
  while (!done(parser)) {
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && used > 0) continue;
      if (ec && ec != http::error::need_more) co_return ec;
      ec = {};
    }
    const std::size_t size = beast::read_size(buffer, 65536);
    if (size == 0) co_return http::error::buffer_overflow;
    auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(size), kUseTuple);
    buffer.commit(n);
    if (read_ec == net::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;
    }
    if (read_ec) co_return read_ec;
  }
  co_return ec;
}

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::chrono::milliseconds head_limit(const HttpServerOptions& options) {
  return options.head_timeout > std::chrono::milliseconds::zero() ? options.head_timeout : options.idle_timeout;
}

// The first request's head deadline is set by the caller; `buffer` may hold bytes of it already.
// A kept-alive connection idles until its next request's first bytes; false when it closed or its idle
// limit passed. Many may wait a long time: once they have idled `idle_buffers_kept` they hold none of the
// buffers the last request grew. A request that follows sooner (the usual case for a busy client) finds
// them still made.
net::awaitable<bool> wait_for_next_request(State& st, Connection& conn, AnyStream& stream,
                                           ConnectionDeadline& deadline, beast::flat_buffer& buffer) {
  constexpr std::size_t kIdleRead = 4096;
  deadline.after(st.options.idle_timeout);
  // The idle read's room is kept as it is when no larger than what the read would make anew.
  if (buffer.capacity() > kIdleRead) buffer.shrink_to_fit();
  stream.idle();
  if (st.options.idle_buffers_kept > std::chrono::milliseconds::zero()) {
    deadline.idle_after(st.options.idle_buffers_kept);
  } else {
    stream.release_idle_buffers();
  }
  mark_between_requests(st, conn, true);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kIdleRead), kUseTuple);
  deadline.busy();
  mark_between_requests(st, conn, false);
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

net::awaitable<void> run_session(std::shared_ptr<State> st, std::shared_ptr<Connection> conn, AnyStream& stream,
                                 ConnectionDeadline& deadline, const Peer& peer, beast::flat_buffer& buffer,
                                 bool& handed_over) {
  for (bool first = true;; first = false) {
    conn->idle = true;
    if (is_stopping(*st)) co_return;
    if (!first) {
      // A kept-alive connection may idle; once a request begins, its head has the head deadline.
      if (buffer.size() == 0 && !co_await wait_for_next_request(*st, *conn, stream, deadline, buffer)) co_return;
      deadline.after(head_limit(st->options));
    }
    RequestParser parser(peer);
    parser.header_limit(kHeaderLimit);
    // The limit applies once the gate has seen the head, so that its refusal comes before the body limit's.
    parser.body_limit(boost::none);
    const boost::system::error_code ec =
        co_await parse_until(stream, buffer, parser, [](const auto& p) { return p.is_header_done(); });
    conn->idle = false;
    const unsigned version = parser.version() == 10 ? 10 : 11;
    if (ec == http::error::header_limit) {
      co_await refuse_and_linger(*st, stream, deadline, version, 431);
      co_return;
    }
    if (ec) {
      if (is_parse_error(ec)) co_await refuse_and_linger(*st, stream, deadline, version, 400);
      co_return;
    }
    // The gate sees the request handed on, its head read and its body not yet.
    if (st->options.gate) {
      std::optional<HttpResponse> refusal = st->options.gate(parser.request());
      if (refusal) {
        co_await refuse_and_linger(*st, stream, deadline, version, refusal->status, &*refusal,
                                   parser.verb() == http::verb::head);
        co_return;
      }
    }
    // An upgrade is trusted by its WebSocket handler, once the client shows what that asks.
    if (!parser.websocket_upgrade()) mark_trusted(*st, *conn);
    if (parser.content_length() && *parser.content_length() > st->options.body_limit) {
      co_await refuse_and_linger(*st, stream, deadline, version, st->options.body_limit_status);
      co_return;
    }
    parser.body_limit(st->options.body_limit);

    if (!parser.is_done()) {
      const std::optional<std::string_view> expect = parser.request().headers.get("expect");
      if (version == 11 && expect && ascii_iequals(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        deadline.after(st->options.io_timeout);
        auto [ec_continue, n_continue] =
            co_await net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()), kUseTuple);
        if (ec_continue) co_return;
      }
      const auto body_time = st->options.body_timeout > std::chrono::milliseconds::zero() ? st->options.body_timeout
                                                                                        : st->options.io_timeout;
      // A late body is answered when the server says how; its read is then cancelled, not the socket closed.
      if (st->options.body_timeout_status) {
        deadline.after_softly(body_time);
      } else {
        deadline.after(body_time);
      }
      const boost::system::error_code ec_body =
          co_await parse_until(stream, buffer, parser, [](const auto& p) { return p.is_done(); });
      if (ec_body == http::error::body_limit) {
        co_await refuse_and_linger(*st, stream, deadline, version, st->options.body_limit_status);
        co_return;
      }
      if (ec_body && deadline.softly_expired()) {
        co_await refuse_and_linger(*st, stream, deadline, version, *st->options.body_timeout_status);
        co_return;
      }
      if (ec_body) {
        if (is_parse_error(ec_body)) co_await refuse_and_linger(*st, stream, deadline, version, 400);
        co_return;
      }
    }

    const bool upgrade = parser.websocket_upgrade();
    const unsigned req_version = parser.version();
    const bool head_method = parser.verb() == http::verb::head;
    const bool client_keep_alive = parser.keep_alive();
    HttpRequest& request = parser.request();
    deadline.clear();
    HttpResponse response = co_await dispatch(*st, request);

    if (response.websocket) {
      if (upgrade && !is_stopping(*st)) {
        handed_over = true;
        co_await http_detail::serve_websocket(std::move(stream), parser.beast_request(), std::move(response.websocket),
                                              net::make_strand(conn->executor), conn->hook);
        co_return;
      }
      response = HttpResponse::empty(upgrade ? 503 : 426);
      if (!upgrade) response.headers.set("Upgrade", "websocket");
    }

    // A refused upgrade leaves the client expecting a switch of protocols; start afresh on a new connection.
    const bool keep_alive = client_keep_alive && !upgrade && !is_stopping(*st);
    if (response.stream) {
      if (!co_await write_streamed(*st, stream, deadline, response, req_version, keep_alive)) co_return;
      continue;
    }
    if (req_version == 11 && !head_method) {
      if (std::optional<std::string> head_text = plain_head_text(response, valid_status(response.status), keep_alive)) {
        deadline.after(st->options.io_timeout);
        const std::array<net::const_buffer, 2> whole{net::buffer(*head_text), net::buffer(response.body)};
        // Awaited on a statement of its own: GCC 12 can misread a value awaited inside a || condition.
        const boost::system::error_code written = co_await write_all(stream, whole);
        if (written || !keep_alive) co_return;
        continue;
      }
    }
    http::response<http::string_body> res{static_cast<http::status>(valid_status(response.status)), req_version};
    copy_headers(response.headers, res.base());
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    deadline.after(st->options.io_timeout);
    if (head_method) {
      // The length the GET would have, without the body.
      http::response<http::empty_body> bare{std::move(res.base())};
      auto [ec_write, n_write] = co_await http::async_write(stream, bare, kUseTuple);
      if (ec_write || !keep_alive) co_return;
      continue;
    }
    // The head and the body in one write, which the connection nearly always takes at once.
    const std::string head_text = header_text(res);
    const std::array<net::const_buffer, 2> whole{net::buffer(head_text), net::buffer(res.body())};
    const boost::system::error_code written = co_await write_all(stream, whole);
    if (written || !keep_alive) co_return;
  }
}

class HandedConnection final : public HttpHandedConnection {
 public:
  HandedConnection(std::shared_ptr<State> st, Connection& conn, AnyStream& stream, Peer peer,
                   std::chrono::steady_clock::time_point first_head_deadline)
      : st_(std::move(st)), conn_(conn), stream_(stream), peer_(std::move(peer)), deadline_(first_head_deadline) {}

  net::awaitable<Result<std::size_t>> read_some(std::span<char> into) override {
    auto [ec, n] = co_await stream_.async_read_some(net::buffer(into.data(), into.size()), kUseTuple);
    if (ec) co_return fail(ec.message());
    co_return n;
  }
  net::awaitable<Status> write(std::string_view data) override {
    auto [ec, n] = co_await net::async_write(stream_, net::buffer(data.data(), data.size()), kUseTuple);
    if (ec) co_return fail(ec.message());
    co_return Status{};
  }
  void close() override { stream_.tcp().close(); }
  void set_idle(bool idle) override { conn_.idle = idle; }
  void mark_trusted() override { http_server_impl::mark_trusted(*st_, conn_); }
  std::chrono::steady_clock::time_point first_head_deadline() const override { return deadline_; }
  const HttpServerOptions& options() const override { return st_->options; }
  net::awaitable<HttpResponse> dispatch(HttpRequest& request) override {
    request.peer_address = peer_.address;
    request.peer_port = peer_.port;
    co_return co_await http_server_impl::dispatch(*st_, request);
  }

 private:
  std::shared_ptr<State> st_;
  Connection& conn_;
  AnyStream& stream_;
  Peer peer_;
  std::chrono::steady_clock::time_point deadline_;
};

Peer peer_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  return {endpoint.address().to_string(), endpoint.port()};
}

net::awaitable<void> serve_connection(std::shared_ptr<State> st, std::shared_ptr<Connection> conn,
                                      tcp::socket socket) {
  const Peer peer = peer_of(socket);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  AnyStream stream = st->ssl ? AnyStream::memory_tls(http_detail::TcpStream(std::move(socket)), st->ssl->native_handle())
                             : AnyStream::plain(http_detail::TcpStream(std::move(socket)));
  HookScope scope(conn->hook, [&stream] { stream.tcp().close(); });
  // Every wait of the connection, from the handshake to the last write, is bounded by this one deadline; a
  // deadline that passes closes the socket, which ends the wait.
  ConnectionDeadline deadline(stream.get_executor(), st->options.clock, [&stream] { stream.tcp().close(); });
  deadline.on_soft_expiry([&stream] { stream.tcp().cancel(); });
  deadline.on_idle([&stream] { stream.release_idle_buffers(); });
  // A stop that began before the hook was set could not close this connection: it ends here instead.
  if (is_stopping(*st)) co_return;
  conn->hook.trusted = [st = st.get(), c = conn.get()] { mark_trusted(*st, *c); };
  conn->idle = true;
  if (stream.is_tls()) {
    const auto handshake_limit = st->options.handshake_timeout > std::chrono::milliseconds::zero()
                                     ? st->options.handshake_timeout
                                     : st->options.io_timeout;
    const auto handshake_deadline = st->options.clock->monotonic_now() + handshake_limit;
    if (!co_await first_bytes(stream.tcp().socket(), deadline, handshake_deadline)) co_return;
    mark_spoke(*st, *conn);
    auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, kUseTuple);
    if (ec) co_return;
  }
  const auto head_deadline = st->options.clock->monotonic_now() + head_limit(st->options);
  if (!stream.is_tls()) {
    if (!co_await first_bytes(stream.tcp().socket(), deadline, head_deadline)) co_return;
    mark_spoke(*st, *conn);
  }
  deadline.at(head_deadline);
  beast::flat_buffer buffer;
  if (st->options.alternate) {
    const std::string_view preface = st->options.alternate->preface;
    while (buffer.size() < preface.size()) {
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(preface.size() - buffer.size()), kUseTuple);
      if (ec) co_return;
      buffer.commit(n);
      if (!preface.starts_with(beast::buffers_to_string(buffer.data()))) break;
    }
    if (beast::buffers_to_string(buffer.data()) == preface) {
      deadline.clear();
      HandedConnection handed(st, *conn, stream, peer, head_deadline);
      co_await st->options.alternate->serve(handed, std::string(preface));
      deadline.after(std::min<std::chrono::milliseconds>(st->options.io_timeout, kTlsShutdownTime));
      co_await stream.async_shutdown(kUseTuple);
      stream.tcp().close();
      co_return;
    }
  }
  bool handed_over = false;
  co_await run_session(st, conn, stream, deadline, peer, buffer, handed_over);
  if (!handed_over) {
    deadline.after(std::min<std::chrono::milliseconds>(st->options.io_timeout, kTlsShutdownTime));
    co_await stream.async_shutdown(kUseTuple);
    stream.tcp().close();
  }
}

}  // namespace http_server_impl
}  // namespace tavrin
